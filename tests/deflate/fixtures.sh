#!/usr/bin/env bash
# Builds the corpus of real containers that the deflate envelope and the
# container walkers are tested on: each script in fixtures.d/ makes one
# family (gzip and zlib streams, PDFs, tar archives, PNGs, zstd frames,
# Parquet files, zip archives, ...) with that family's real producers, into
# a directory of its own name.
#
#   tests/deflate/fixtures.sh [output-dir]
#
# The default output directory is build-fixtures/deflate at the top of the
# tree, where the tests look for it (or wherever ZARN_DEFLATE_FIXTURES
# points): fixtures.d/NAME.sh writes OUT/NAME/. A missing tool is an error.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-${ZARN_DEFLATE_FIXTURES:-$root/build-fixtures/deflate}}
mkdir -p "$out"
shopt -s nullglob
for script in "$root"/tests/deflate/fixtures.d/*.sh; do
  name=$(basename "$script" .sh)
  rm -rf "${out:?}/$name"
  mkdir -p "$out/$name"
  bash "$script" "$out/$name"
done
