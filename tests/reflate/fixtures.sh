#!/usr/bin/env bash
# Builds the corpus of real deflate streams that the reflate tests and the
# inflate benchmark read, made by this machine's own encoders: Python's zlib
# over its whole parameter space, and GNU gzip, Info-ZIP zip, pigz,
# libdeflate, zopfli, 7-Zip and ISA-L over every level, AdvanceCOMP's
# recompressor, BusyBox gzip, Go's compress/flate, fflate (npm) and PNG
# files from ImageMagick, plus a fixed sample of the system's gzipped manual
# pages.
#
#   tests/reflate/fixtures.sh [output-dir]
#
# The default output directory is build-fixtures/reflate at the top of the
# tree, where the tests look for it (or wherever ZARN_REFLATE_FIXTURES
# points). A missing tool is an error: the tests need every producer.
#
# Layout of the output:
#   inputs/NAME            the uncompressed inputs
#   zlib/NAME.pack         Python zlib raw deflate streams of NAME, each as
#                          level, window bits, memLevel, strategy (u8 each),
#                          length (u32 little-endian), stream
#   tools/TOOL-LEVEL.NAME.gz|.zip|.png   the other producers' files
#   tools/TOOL-LEVEL.NAME.deflate        raw deflate streams (Go, fflate)
#   man/*.gz               the sample of manual pages
#   jar/*.jar              a sample of the system's Java archives (may be empty)
#   pillow/pillow-LEVEL.NAME.png   Pillow's PNG files at compress_level 1-9
#   pyzip/pyzip-LEVEL.NAME.zip     Python zipfile archives at compresslevel 1-9
#                          of the inputs and a sample of Python's own modules
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-${ZARN_REFLATE_FIXTURES:-$root/build-fixtures/reflate}}

need=(python3 gzip zip pigz libdeflate-gzip zopfli 7zz igzip advdef busybox go node npm convert-im6.q16)
for t in "${need[@]}"; do
  command -v "$t" >/dev/null || { echo "reflate fixtures: $t is missing (scripts/deps installs it)" >&2; exit 1; }
done

rm -rf "$out"
# fflate, pinned, installed once beside the corpus.
npm_dir=$(dirname "$out")/npm
if [ ! -f "$npm_dir/node_modules/fflate/package.json" ]; then
  mkdir -p "$npm_dir"
  npm install --prefix "$npm_dir" --no-audit --no-fund --silent fflate@0.8.2 >/dev/null
fi
mkdir -p "$out/inputs" "$out/zlib" "$out/tools" "$out/man" "$out/jar" "$out/pillow" "$out/pyzip"
# Pillow comes from the system's Python (python3-pil), which need not be the
# python3 first on the path.
pil_python=
for p in python3 /usr/bin/python3; do
  if command -v "$p" >/dev/null && "$p" -c 'import PIL' 2>/dev/null; then pil_python=$p; break; fi
done
[ -n "$pil_python" ] || { echo "reflate fixtures: Pillow is missing (scripts/deps installs python3-pil)" >&2; exit 1; }

# Inputs: text and zeros over two 32 KiB windows, binaries, random bytes, zeros, a
# mix that makes encoders switch block types, and tiny inputs.
python3 - "$out/inputs" <<'EOF'
import os, random, sys
d = sys.argv[1]
def put(name, data):
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)
text = b""
for lic in ("GPL-3", "GPL-2", "LGPL-2.1", "Apache-2.0", "Artistic"):
    p = "/usr/share/common-licenses/" + lic
    if os.path.exists(p):
        text += open(p, "rb").read()
if len(text) < 70000:
    sys.exit("reflate fixtures: the common licenses hold too little text")
text = text[:68000]
exe = open("/bin/sh", "rb").read()
if len(exe) < 40000:
    exe = open("/usr/bin/python3", "rb").read()
binary = exe[len(exe) // 4:][:24000]
rng = random.Random(1951)
rand = bytes(rng.getrandbits(8) for _ in range(6000))
put("text", text)
put("binary", binary)
put("random", rand)
put("zeros", bytes(68000))
put("mixed", text[:9000] + rand[:3000] + bytes(5000) + binary[:8000] + text[30000:35000])
put("small", text[1000:2200])
put("tiny0", b"")
put("tiny1", b"Z")
put("tiny2", b"ab")
EOF

# Python's zlib: every level, window bits and memLevel with the default,
# filtered and fixed strategies; run-length and Huffman-only over levels and
# window bits.
python3 - "$out/inputs" "$out/zlib" <<'EOF'
import os, struct, sys, zlib
src, dst = sys.argv[1], sys.argv[2]
full = (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_FIXED)
light = (zlib.Z_RLE, zlib.Z_HUFFMAN_ONLY)
for name in sorted(os.listdir(src)):
    data = open(os.path.join(src, name), "rb").read()
    with open(os.path.join(dst, name + ".pack"), "wb") as f:
        for level in range(10):
            for wbits in range(9, 16):
                for mem in range(1, 10):
                    for strategy in full + (light if mem == 8 else ()):
                        c = zlib.compressobj(level, zlib.DEFLATED, -wbits, mem, strategy)
                        s = c.compress(data) + c.flush()
                        d = zlib.decompressobj(-15)
                        assert d.decompress(s) == data and d.eof
                        f.write(struct.pack("<BBBBI", level, wbits, mem, strategy, len(s)) + s)
EOF

# The other producers, over every level they have.
for f in "$out"/inputs/*; do
  name=$(basename "$f")
  for l in 1 2 3 4 5 6 7 8 9; do
    gzip -n -$l -c "$f" >"$out/tools/gzip-$l.$name.gz"
    pigz -n -$l -c "$f" >"$out/tools/pigz-$l.$name.gz"
    (cd "$out/inputs" && zip -q -X -$l - "$name") >"$out/tools/zip-$l.$name.zip"
    # 7-Zip writes gzip only into a named archive.
    7zz a -tgzip -mx=$l "$out/tools/7z-$l.$name.gz" "$f" >/dev/null
  done
  pigz -n -11 -c "$f" >"$out/tools/pigz-11.$name.gz"
  for l in 1 2 3 4 5 6 7 8 9 10 11 12; do
    libdeflate-gzip -$l -c "$f" >"$out/tools/libdeflate-$l.$name.gz"
  done
  for l in 0 1 2 3; do
    igzip -$l -n -c "$f" >"$out/tools/igzip-$l.$name.gz"
  done
  zopfli --i5 -c "$f" >"$out/tools/zopfli-5.$name.gz"
done

# Go's compress/flate at Huffman-only (-2) and levels 1-9, from a program
# built here with the standard library alone.
gotmp=$(mktemp -d)
cat >"$gotmp/flate.go" <<'EOF'
package main

import (
	"compress/flate"
	"os"
	"strconv"
)

func main() {
	level, _ := strconv.Atoi(os.Args[1])
	data, err := os.ReadFile(os.Args[2])
	if err != nil {
		panic(err)
	}
	w, err := flate.NewWriter(os.Stdout, level)
	if err != nil {
		panic(err)
	}
	w.Write(data)
	w.Close()
}
EOF
(cd "$gotmp" && GOCACHE="$gotmp/cache" GO111MODULE=off go build -o flate ./flate.go)

for f in "$out"/inputs/*; do
  name=$(basename "$f")
  for l in -2 1 2 3 4 5 6 7 8 9; do
    "$gotmp/flate" "$l" "$f" >"$out/tools/go$l.$name.deflate"
  done
  busybox gzip -c "$f" >"$out/tools/busybox-6.$name.gz"
  # AdvanceCOMP recompresses a gzip file in place, kept even when larger.
  for l in 1 2 3 4; do
    gzip -n -6 -c "$f" >"$out/tools/advdef-$l.$name.gz"
    advdef -z -$l -f -q "$out/tools/advdef-$l.$name.gz"
  done
done
rm -rf "$gotmp"

# fflate's deflateSync at levels 1-9.
node - "$npm_dir/node_modules/fflate" "$out/inputs" "$out/tools" <<'EOF'
const fs = require("fs"), path = require("path");
const [fflate, src, dst] = process.argv.slice(2);
const { deflateSync } = require(fflate);
for (const name of fs.readdirSync(src).sort()) {
  const data = fs.readFileSync(path.join(src, name));
  for (let level = 1; level <= 9; level++)
    fs.writeFileSync(path.join(dst, `fflate-${level}.${name}.deflate`), deflateSync(data, { level }));
}
EOF

# PNG files from ImageMagick (libpng over zlib) at every compression level:
# the built-in rose, a gradient, and the binary and text inputs as grey images.
for l in 1 2 3 4 5 6 7 8 9; do
  convert-im6.q16 rose: -define png:compression-level=$l "$out/tools/imagemagick-$l.rose.png"
  convert-im6.q16 -size 200x150 gradient:red-blue -define png:compression-level=$l "$out/tools/imagemagick-$l.gradient.png"
  convert-im6.q16 -size 240x100 -depth 8 "gray:$out/inputs/binary" -define png:compression-level=$l "$out/tools/imagemagick-$l.binary.png"
  convert-im6.q16 -size 400x170 -depth 8 "gray:$out/inputs/text" -define png:compression-level=$l "$out/tools/imagemagick-$l.text.png"
done

# Pillow's PNG files (its zlib stream at memLevel 9) at compress_level 1-9:
# ImageMagick's rose and logo as RGB, the binary and text inputs as grey
# images, and a drawn gradient.
convert-im6.q16 rose: "$out/pillow/rose.ppm"
convert-im6.q16 logo: -resize 50% "$out/pillow/logo.ppm"
"$pil_python" - "$out/inputs" "$out/pillow" <<'EOF'
import os, sys
from PIL import Image, ImageDraw
src, dst = sys.argv[1], sys.argv[2]
images = {
    "rose": Image.open(os.path.join(dst, "rose.ppm")).convert("RGB"),
    "logo": Image.open(os.path.join(dst, "logo.ppm")).convert("RGB"),
    "binary": Image.frombytes("L", (240, 100), open(os.path.join(src, "binary"), "rb").read()[:24000]),
    "text": Image.frombytes("L", (400, 170), open(os.path.join(src, "text"), "rb").read()[:68000]),
}
g = Image.new("RGB", (256, 160))
d = ImageDraw.Draw(g)
for y in range(160):
    d.line([(0, y), (255, y)], fill=(y, 255 - y, (y * 3) % 256))
d.ellipse([40, 30, 200, 130], outline=(255, 255, 255), width=3)
images["gradient"] = g
for name, im in sorted(images.items()):
    for level in range(1, 10):
        im.save(os.path.join(dst, "pillow-%d.%s.png" % (level, name)), compress_level=level)
for f in ("rose.ppm", "logo.ppm"):
    os.remove(os.path.join(dst, f))
EOF

# Python's zipfile at compresslevel 1-9: the inputs and every 40th module of
# the system's Python library (imaplib among them).
python3 - "$out/inputs" "$out/pyzip" <<'EOF'
import glob, os, sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
files = [os.path.join(src, n) for n in ("text", "binary", "mixed", "small", "zeros")]
mods = sorted(glob.glob("/usr/lib/python3*/*.py"))
files += [m for i, m in enumerate(mods) if i % 40 == 0 or os.path.basename(m) == "imaplib.py"]
if len(files) < 8:
    sys.exit("reflate fixtures: no Python library sources in /usr/lib/python3*")
for path in files:
    name = os.path.basename(path)
    for level in range(1, 10):
        with zipfile.ZipFile(os.path.join(dst, "pyzip-%d.%s.zip" % (level, name)), "w", zipfile.ZIP_DEFLATED,
                             compresslevel=level) as z:
            z.write(path, name)
EOF

# Every 150th gzipped manual page in name order, at most 60 of them.
find /usr/share/man -name '*.gz' -type f -size -200k | LC_ALL=C sort | awk 'NR % 150 == 1 && ++n <= 60' |
  while read -r p; do cp "$p" "$out/man/$(echo "${p#/usr/share/man/}" | tr / _)"; done

# Java archives the system happens to hold: every 5th below 1 MB, at most 12.
find /usr/share -name '*.jar' -type f -size -1024k 2>/dev/null | LC_ALL=C sort | awk 'NR % 5 == 1 && ++n <= 12' |
  while read -r p; do cp "$p" "$out/jar/$(basename "$p")"; done

echo "reflate fixtures: $(ls "$out/zlib" | wc -l) zlib packs, $(ls "$out/tools" | wc -l) tool files, $(ls "$out/pillow" | wc -l) Pillow PNGs, $(ls "$out/pyzip" | wc -l) zipfile archives, $(ls "$out/man" | wc -l) manual pages, $(ls "$out/jar" | wc -l) jars in $out"
