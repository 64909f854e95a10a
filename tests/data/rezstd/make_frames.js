// Makes the zstd frames of a newer reference library (1.5.7, through the zstd-napi package) that the recipe tests re-create.
//
//   npm install zstd-napi@0.0.13   (builds its bundled libzstd 1.5.7; npm_config_nodedir=/usr for local headers)
//   NODE_PATH=node_modules node tests/data/rezstd/make_frames.js tests/data/rezstd
//
// The content is generated (so the frames are the only files kept): stretches
// of words, of small table values and of zeros take turns, so that the
// library's block pre-splitting has changes of byte statistics to find.
'use strict';
const fs = require('fs');
const path = require('path');
const z = require('zstd-napi/binding');

function content(n, seed) {
    let s = seed >>> 0;
    const next = () => {
        s ^= s << 13, s >>>= 0, s ^= s >>> 17, s ^= s << 5, s >>>= 0;
        return s;
    };
    const words = ['the frame ', 'block window ', 'match literal ', 'offset table '];
    const out = Buffer.alloc(n);
    let at = 0, kind = 0;
    while (at < n) {
        const len = Math.min(n - at, 6000 + (next() % 30000));
        const end = at + len;
        if (kind % 3 === 0) {
            while (at < end) {
                const w = words[next() % words.length];
                for (let i = 0; i < w.length && at < end; ++i) out[at++] = w.charCodeAt(i);
            }
        } else if (kind % 3 === 1) {
            let v = next() % 200;
            while (at < end) {
                if (next() % 64 === 0) v = (v + 1 + (next() % 3)) & 0xff;
                out[at++] = v & 0x0f;
                if (at < end) out[at++] = 0x80 | (v >> 4);
            }
        } else {
            at = end;  // zeros
        }
        ++kind;
    }
    return out;
}

function oneShot(src, level, checksum) {
    const c = new z.CCtx();
    const dst = Buffer.alloc(z.compressBound(src.length));
    if (!checksum) return dst.subarray(0, c.compress(dst, src, level));
    c.setParameter(z.CParameter.compressionLevel, level);
    c.setParameter(z.CParameter.checksumFlag, 1);
    return dst.subarray(0, c.compress2(dst, src));
}

// As the command line feeds it: pledged size, 128 KiB pieces, the output
// drained after every call.
function streamed(src, level, workers) {
    const c = new z.CCtx();
    c.setParameter(z.CParameter.compressionLevel, level);
    c.setParameter(z.CParameter.checksumFlag, 1);
    c.setParameter(z.CParameter.nbWorkers, workers);
    c.setPledgedSrcSize(src.length);
    const piece = z.cStreamInSize(), out = Buffer.alloc(z.cStreamOutSize()), parts = [];
    for (let fed = 0;;) {
        const take = Math.min(piece, src.length - fed);
        const end = fed + take === src.length;
        let input = src.subarray(fed, fed + take);
        for (let left = 1; input.length > 0 || (end && left !== 0);) {
            const op = end ? z.EndDirective.end : z.EndDirective.continue;
            const [ret, produced, consumed] = c.compressStream2(out, input, op);
            left = ret;
            parts.push(Buffer.from(out.subarray(0, produced)));
            input = input.subarray(consumed);
        }
        fed += take;
        if (end) break;
    }
    return Buffer.concat(parts);
}

const dir = process.argv[2];
if (!dir) throw new Error('usage: make_frames.js OUTDIR');
fs.mkdirSync(dir, {recursive: true});
const small = content(300000, 1), large = content(700000, 2);
// Repeats within the window keep the two-job frame small.
const jobs = Buffer.alloc(2200000);
for (let at = 0, piece = content(300000, 3); at < jobs.length; at += piece.length) piece.copy(jobs, at);
const frames = {
    'l1.oneshot': oneShot(small, 1, false),
    'l3.oneshot': oneShot(small, 3, false),
    'l1.oneshot.check': oneShot(small, 1, true),
    'l3.stream': streamed(small, 3, 0),
    'l1.stream.large': streamed(large, 1, 0),
    'l3.workers.large': streamed(large, 3, 2),
    // Past 2 MiB level 1 cuts two jobs, the second reloading an eighth of the window.
    'l1.workers.jobs': streamed(jobs, 1, 2),
};
for (const [name, f] of Object.entries(frames)) fs.writeFileSync(path.join(dir, 'v157.' + name + '.zst'), f);
console.log(z.versionString(), Object.entries(frames).map(([k, f]) => k + ' ' + f.length).join(', '));
