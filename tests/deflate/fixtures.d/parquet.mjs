// Writes the Parquet files of parquet.sh: polars and hyparquet-writer files
// whose dictionary columns have long and interrupted index runs.
import { createRequire } from 'module';
const require = createRequire(import.meta.url);
const pl = require('nodejs-polars');
const { parquetWriteFile } = await import('hyparquet-writer');

const out = process.argv[2];
const words = Array.from({ length: 50 }, (_, i) => `word${i}`);
// Three times 600 changing values and 12 equal ones, then 5 more: 1,841
// indices at bit width 6 in bit-packed runs between RLE runs, the last run
// short (padded with zeros by polars).
const interrupted = [];
for (let k = 0; k < 3; ++k) {
  for (let i = 0; i < 600; ++i) interrupted.push(words[(i * 7 + k) % 50]);
  for (let i = 0; i < 12; ++i) interrupted.push(words[49 - k]);
}
for (let i = 0; i < 5; ++i) interrupted.push(words[(i * 3) % 50]);
const N = interrupted.length;
const range = (f) => Array.from({ length: N }, (_, i) => f(i));
const data = {
  id: range((i) => i),
  price: range((i) => ((i * 7919) % 100000) / 100),
  word: interrupted,
  cycle: range((i) => words[(i * 13) % 50]),
  maybe: range((i) => (i % 5 === 0 ? null : words[(i * 11) % 50])),
};

const frame = pl.DataFrame({
  id: pl.Series('id', data.id, pl.Int32), price: data.price, word: data.word, cycle: data.cycle,
  maybe: pl.Series('maybe', data.maybe, pl.Utf8),
});
for (const codec of ['uncompressed', 'snappy', 'zstd']) frame.writeParquet(`${out}/polars-0.26.1_${codec}.parquet`, { compression: codec });

const columns = [
  { name: 'id', data: data.id, type: 'INT32' }, { name: 'price', data: data.price, type: 'DOUBLE' },
  { name: 'word', data: data.word, type: 'STRING' }, { name: 'cycle', data: data.cycle, type: 'STRING' },
  { name: 'maybe', data: data.maybe, type: 'STRING' },
];
for (const codec of ['UNCOMPRESSED', 'SNAPPY']) {
  parquetWriteFile({ filename: `${out}/hyparquet-0.17.0_${codec.toLowerCase()}.parquet`, columnData: columns, codec });
}
