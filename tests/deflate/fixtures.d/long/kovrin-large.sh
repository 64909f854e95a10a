#!/usr/bin/env bash
# Large deflate streams for the deflate reconstruction engine's chunked
# path: one input of 26 MiB (the system's C headers, then its programs) made
# by gzip -6, pigz -6, libdeflate -6 and -12, 7-Zip -mx5, ISA-L -1 and Go's
# compress/flate at level 6.
#   long/kovrin-large.sh OUTDIR (with ZARN_TEST_LONG=1 only: the long set reads them)
set -euo pipefail
out=$1
for t in gzip pigz libdeflate-gzip 7zz igzip go; do
  command -v "$t" >/dev/null || { echo "kovrin-large.sh: $t is missing" >&2; exit 1; }
done
input="$out/input"
# head ends the cat early: no pipefail here.
( set +o pipefail
  find /usr/include -type f -name '*.h' | LC_ALL=C sort | xargs cat 2>/dev/null | head -c $((20 << 20))
  find /usr/bin -maxdepth 1 -type f | LC_ALL=C sort | xargs cat 2>/dev/null | head -c $((6 << 20)) ) >"$input"
[ "$(stat -c %s "$input")" -ge $((26 << 20)) ] || { echo "kovrin-large.sh: input too small" >&2; exit 1; }

gzip -6 -n -c "$input" >"$out/gzip-6.gz"
pigz -6 -n -c "$input" >"$out/pigz-6.gz"
libdeflate-gzip -6 -c "$input" >"$out/libdeflate-6.gz"
libdeflate-gzip -12 -c "$input" >"$out/libdeflate-12.gz"
7zz a -tgzip -mx=5 "$out/7z-5.gz" "$input" >/dev/null
igzip -1 -c "$input" >"$out/igzip-1.gz"

gotmp=$(mktemp -d)
trap 'rm -rf "$gotmp"' EXIT
cat >"$gotmp/flate.go" <<'GO'
package main

import (
	"compress/flate"
	"os"
)

func main() {
	data, err := os.ReadFile(os.Args[1])
	if err != nil {
		panic(err)
	}
	w, err := flate.NewWriter(os.Stdout, 6)
	if err != nil {
		panic(err)
	}
	w.Write(data)
	w.Close()
}
GO
(cd "$gotmp" && GOCACHE="$gotmp/cache" GO111MODULE=off go build -o flate ./flate.go)
"$gotmp/flate" "$input" >"$out/go-6.deflate"
rm "$input"
