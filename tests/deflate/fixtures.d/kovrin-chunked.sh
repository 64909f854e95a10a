#!/usr/bin/env bash
# Deflate streams far above the kovrin engine's chunk size: 64 MiB of text
# (the system's C headers) gzip'd by libdeflate-gzip -6, which zlib's
# re-simulation does not take, and its first 17 MiB for the sanitizer builds.
#   kovrin-chunked.sh OUTDIR
set -euo pipefail
out=$1
command -v libdeflate-gzip >/dev/null || { echo "kovrin-chunked.sh: libdeflate-gzip is missing" >&2; exit 1; }
input="$out/text-64m"
# head ends the cat early: no pipefail here.
( set +o pipefail
  find /usr/include -type f -name '*.h' | LC_ALL=C sort | xargs cat 2>/dev/null | head -c $((64 << 20)) ) >"$input"
[ "$(stat -c %s "$input")" -eq $((64 << 20)) ] || { echo "kovrin-chunked.sh: input too small" >&2; exit 1; }
libdeflate-gzip -6 -c "$input" >"$out/text-64m.gz"
head -c $((17 << 20)) "$input" | libdeflate-gzip -6 -c >"$out/text-17m.gz"
rm "$input"
