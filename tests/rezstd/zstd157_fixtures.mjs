// Makes the zstd 1.5.7 test frames: one-shot frames at levels 1 and 3 over synthetic content whose byte statistics change between sections, so that the newer encoder splits blocks.
//
// Debian carries libzstd 1.5.4 only; 1.5.7 comes as WebAssembly in an npm package:
//   npm install @hpcc-js/wasm-zstd@1.12.5 && node tests/rezstd/zstd157_fixtures.mjs tests/data/rezstd
// The frames are committed; the tests take the content from decoding them.
import { Zstd } from "@hpcc-js/wasm-zstd";
import fs from "fs";

let seed = 12345;
const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed >>> 8; };

// Sections of a short motif over one alphabet, repeated with a mutation now and then.
function content(n, plan) {
  const out = new Uint8Array(n);
  let at = 0, k = 0;
  while (at < n) {
    const [len, alpha, mutate] = plan[k++ % plan.length];
    const motif = Array.from({ length: 40 + (rnd() % 50) }, () => alpha[rnd() % alpha.length]);
    for (let i = 0; i < len && at < n; ++i, ++at) {
      out[at] = mutate && rnd() % mutate === 0 ? alpha[rnd() % alpha.length] : motif[i % motif.length];
    }
  }
  return out;
}
const range = (a, b) => Array.from({ length: b - a }, (_, i) => a + i);
const lower = range(97, 123), digits = range(48, 58).concat([44, 10]), high = range(128, 256), all = range(0, 256);
const z = await Zstd.load();
const dir = process.argv[2];
const cases = {
  sections: content(400000, [[50000, lower, 300], [70000, digits, 150], [40000, high, 600], [90000, lower, 100]]),
  noisy: content(262145, [[30000, all, 40], [100000, digits, 200], [9000, all, 1], [60000, lower, 500]]),
};
for (const [name, data] of Object.entries(cases))
  for (const level of [1, 3]) fs.writeFileSync(`${dir}/${name}.${level}.zst`, z.compress(data, level));
