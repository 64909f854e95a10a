#!/usr/bin/env bash
# gzip files and bare zlib streams from their real producers, into OUTDIR:
#   PRODUCER-LEVEL.INPUT.gz   Python's gzip module, GNU gzip and pigz at
#                             levels 1-9 (GNU gzip and pigz without names)
#   PRODUCER-LEVEL.INPUT.zz   bare zlib from Python's zlib and qpdf's
#                             zlib-flate at levels 1-9
#   multi-PRODUCER.INPUT.gz   several members, one after another
#   header-FLAGS.INPUT.gz     members with FNAME, FEXTRA, FCOMMENT, FHCRC
#   padded-PRODUCER.INPUT.gz  a member followed by zero padding
# Inputs: text from the common licenses, a slice of a binary, a short text.
#
#   tests/deflate/fixtures.d/gzip.sh OUTDIR
set -euo pipefail
out=$1
for t in python3 gzip pigz zlib-flate; do
  command -v "$t" >/dev/null || { echo "gzip fixtures: $t is missing (scripts/deps installs it)" >&2; exit 1; }
done
in=$(mktemp -d)
trap 'rm -rf "$in"' EXIT

python3 - "$in" <<'EOF'
import os, sys
d = sys.argv[1]
text = b""
for lic in ("GPL-3", "Apache-2.0", "Artistic", "LGPL-2.1", "MPL-2.0"):
    p = "/usr/share/common-licenses/" + lic
    if os.path.exists(p):
        text += open(p, "rb").read()
if len(text) < 60000:
    sys.exit("gzip fixtures: the common licenses hold too little text")
exe = open("/bin/sh", "rb").read()
open(os.path.join(d, "text"), "wb").write(text[:60000])
open(os.path.join(d, "binary"), "wb").write(exe[len(exe) // 4:][:24000])
open(os.path.join(d, "short"), "wb").write(text[5000:6300])
EOF

for f in "$in"/*; do
  name=$(basename "$f")
  for l in 1 2 3 4 5 6 7 8 9; do
    gzip -n -$l -c "$f" >"$out/gzip-$l.$name.gz"
    pigz -n -$l -c "$f" >"$out/pigz-$l.$name.gz"
    zlib-flate -compress=$l <"$f" >"$out/zlib-flate-$l.$name.zz"
  done
  # GNU gzip and pigz as users run them: with the file's name and time.
  (cd "$in" && gzip -6 -c "$name") >"$out/header-name-gzip.$name.gz"
  (cd "$in" && pigz -6 -c "$name") >"$out/header-name-pigz.$name.gz"
  # Members one after another, as `cat a.gz b.gz` or `gzip -c >>` make them.
  { gzip -6 -n -c "$f"; gzip -6 -n -c "$in/short"; gzip -9 -n -c "$f"; } >"$out/multi-gzip.$name.gz"
  { pigz -6 -n -c "$f"; pigz -1 -n -c "$in/short"; pigz -9 -n -c "$f"; } >"$out/multi-pigz.$name.gz"
  # Zero padding after the last member, as block-padded tapes leave it.
  { gzip -6 -n -c "$f"; head -c 1536 /dev/zero; } >"$out/padded-gzip.$name.gz"
done

python3 - "$in" "$out" <<'EOF'
import gzip, io, os, struct, sys, zlib
src, dst = sys.argv[1], sys.argv[2]

def member(data, level, flags=0, extra=b"", name=b"", comment=b""):
    h = b"\x1f\x8b\x08" + bytes([flags]) + struct.pack("<I", 0) + b"\x00\x03"
    if flags & 0x04:
        h += struct.pack("<H", len(extra)) + extra
    if flags & 0x08:
        h += name + b"\x00"
    if flags & 0x10:
        h += comment + b"\x00"
    if flags & 0x02:
        h += struct.pack("<H", zlib.crc32(h) & 0xFFFF)
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    return h + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)

for name in sorted(os.listdir(src)):
    data = open(os.path.join(src, name), "rb").read()
    short = open(os.path.join(src, "short"), "rb").read()
    for level in range(1, 10):
        open(os.path.join(dst, f"python-gzip-{level}.{name}.gz"), "wb").write(gzip.compress(data, level, mtime=0))
        open(os.path.join(dst, f"python-zlib-{level}.{name}.zz"), "wb").write(zlib.compress(data, level))
    # Python's gzip module with a file name, as GzipFile writes it.
    b = io.BytesIO()
    with gzip.GzipFile(filename=name + ".txt", mode="wb", fileobj=b, mtime=0) as g:
        g.write(data)
    open(os.path.join(dst, f"header-name-python.{name}.gz"), "wb").write(b.getvalue())
    # Every optional header field, alone and together.
    for flags, tag in ((0x04, "extra"), (0x10, "comment"), (0x02, "hcrc"), (0x1E, "all")):
        m = member(data, 6, flags, extra=b"AB\x04\x00zarn", name=name.encode() + b".txt", comment=b"made for the walk")
        open(os.path.join(dst, f"header-{tag}-python.{name}.gz"), "wb").write(m)
    multi = gzip.compress(data, 6, mtime=0) + gzip.compress(short, 1, mtime=0) + member(data, 9, 0x1E, b"", b"n", b"c")
    open(os.path.join(dst, f"multi-python.{name}.gz"), "wb").write(multi)
    open(os.path.join(dst, f"padded-python.{name}.gz"), "wb").write(gzip.compress(data, 6, mtime=0) + bytes(1536))
EOF
echo "gzip fixtures: $(ls "$out" | wc -l) files in $out"
