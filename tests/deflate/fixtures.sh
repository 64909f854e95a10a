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
# The scripts in fixtures.d/long/ make what only the long set reads (suites
# named ...Long): they run when ZARN_TEST_LONG=1 (scripts/test --long).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-${ZARN_DEFLATE_FIXTURES:-$root/build-fixtures/deflate}}
mkdir -p "$out"
shopt -s nullglob
scripts=("$root"/tests/deflate/fixtures.d/*.sh)
if [ "${ZARN_TEST_LONG:-0}" != 0 ]; then
  scripts+=("$root"/tests/deflate/fixtures.d/long/*.sh)
fi
# The families share nothing: they are made at once.
pids=()
for script in "${scripts[@]}"; do
  name=$(basename "$script" .sh)
  rm -rf "${out:?}/$name"
  mkdir -p "$out/$name"
  bash "$script" "$out/$name" &
  pids+=($!)
done
rc=0
for pid in "${pids[@]}"; do wait "$pid" || rc=$?; done
exit $rc
