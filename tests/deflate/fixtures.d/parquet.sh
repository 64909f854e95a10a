#!/usr/bin/env bash
# Parquet files of the current real writers from the npm registry (pinned):
# nodejs-polars 0.26.1 and hyparquet-writer 0.17.0, with dictionary pages
# whose index runs the older fixtures do not have (several bit-packed runs
# in one polars page, hyparquet runs longer than 504 values). The packages
# go into a temporary directory that is removed afterwards.
#   parquet.sh OUTDIR
set -euo pipefail
out=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for tool in node npm; do command -v "$tool" >/dev/null || { echo "parquet.sh: $tool is missing" >&2; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
npm init -y >/dev/null
npm install --no-audit --no-fund --silent \
  nodejs-polars@0.26.1 nodejs-polars-linux-x64-gnu@0.26.1 hyparquet-writer@0.17.0
cp "$here/parquet.mjs" "$work/"
node parquet.mjs "$out"
