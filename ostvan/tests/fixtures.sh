#!/usr/bin/env bash
# Builds the small JPEG corpus of the legacy reader's header tests with
# libjpeg-turbo's cjpeg and jpegtran: gray, 4:2:0, 4:2:2, 4:4:0, 4:4:4,
# restart intervals, progressive and optimized files, over odd and even
# sizes, plus arithmetic-coded files that the parser must refuse, and a
# compressed header made with Python's zlib for every file.
#
#   ostvan/tests/fixtures.sh [output-dir]
#
# It also turns every one- and three-component file of the JPEG codec's
# producer corpus (tests/jpeg/fixtures.sh, run first) into progressive and
# multi-scan files with jpegtran, for the scan writer's oracle test:
# derived/NAME.KIND.jpg holds the coefficients of accept/NAME.jpg there.
#
# The default output directory is build-fixtures/ostvan at the top of the
# tree, where the tests look for it. A missing tool is an error.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-fixtures/ostvan}
corpus=${ZARN_JPEG_FIXTURES:-$root/build-fixtures/jpeg}/accept
[ -d "$corpus" ] || { echo "ostvan fixtures: no JPEG corpus in $corpus (run tests/jpeg/fixtures.sh first)" >&2; exit 1; }

for t in python3 cjpeg jpegtran; do
  command -v "$t" >/dev/null || { echo "ostvan fixtures: $t is missing (scripts/deps installs it)" >&2; exit 1; }
done

rm -rf "$out"
mkdir -p "$out/src" "$out/jpeg" "$out/refused"

# Inputs: a gradient with texture and noise, in colour (PPM) and gray (PGM).
python3 - "$out/src" <<'PY'
import os, random, sys
d = sys.argv[1]
rng = random.Random(46)
for w, h in [(1, 1), (8, 8), (17, 9), (33, 17), (64, 48), (100, 75), (257, 131)]:
    rgb = bytearray()
    for y in range(h):
        for x in range(w):
            n = rng.randrange(24)
            rgb += bytes(((x * 255 // max(w - 1, 1) + n) & 255, (y * 255 // max(h - 1, 1) + n) & 255,
                          ((x ^ y) * 7 + n) & 255))
    with open(os.path.join(d, f"{w}x{h}.ppm"), "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h) + rgb)
    gray = bytes(rgb[i] for i in range(0, len(rgb), 3))
    with open(os.path.join(d, f"{w}x{h}.pgm"), "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (w, h) + gray)
PY

for src in "$out"/src/*.ppm; do
  name=$(basename "$src" .ppm)
  gray="$out/src/$name.pgm"
  j="$out/jpeg/$name"
  cjpeg -quality 85 "$gray" >"$j-gray.jpg"
  cjpeg -quality 75 -sample 2x2,1x1,1x1 "$src" >"$j-420.jpg"
  cjpeg -quality 90 -sample 2x1,1x1,1x1 "$src" >"$j-422.jpg"
  cjpeg -quality 90 -sample 1x2,1x1,1x1 "$src" >"$j-440.jpg"
  cjpeg -quality 100 -sample 1x1,1x1,1x1 "$src" >"$j-444.jpg"
  cjpeg -quality 60 -restart 1 "$src" >"$j-420-rst1.jpg"
  cjpeg -quality 80 -restart 1B -sample 1x1,1x1,1x1 "$src" >"$j-444-rst1b.jpg"
  cjpeg -quality 50 -optimize -sample 2x1,1x1,1x1 "$src" >"$j-422-opt.jpg"
  cjpeg -quality 85 -progressive "$src" >"$j-420-prog.jpg"
  cjpeg -quality 5 -baseline "$gray" >"$j-gray-q5.jpg"
  jpegtran -restart 2 "$j-422.jpg" >"$j-422-rst2.jpg"
  jpegtran -progressive "$j-gray.jpg" >"$j-gray-prog.jpg"
  cjpeg -arithmetic "$src" >"$out/refused/$name-arith.jpg"
  cjpeg -arithmetic -progressive "$gray" >"$out/refused/$name-arith-prog.jpg"
done
rm -rf "$out/src"

# Compressed headers made with Python's zlib over its parameter space: for
# every corpus file, "HDR" with its header up to the first scan's data, two
# partitions and a pad bit.
mkdir -p "$out/ohdr"
python3 - "$out/jpeg" "$out/ohdr" <<'PY'
import os, struct, sys, zlib
src, dst = sys.argv[1], sys.argv[2]
params = [(level, wbits, mem, strategy) for level in (0, 1, 6, 9) for wbits in (9, 12, 15)
          for mem in (1, 9) for strategy in (0, 1, 2, 3, 4)]
for i, name in enumerate(sorted(os.listdir(src))):
    data = open(os.path.join(src, name), "rb").read()
    pos = 2
    while True:
        marker, length = data[pos + 1], data[pos + 2] << 8 | data[pos + 3]
        pos += 2 + length
        if marker == 0xDA:
            break
    raw = data[2:pos]
    body = b"HDR" + struct.pack("<I", len(raw)) + raw + b"P0D\x00"
    body += b"HH\x02" + struct.pack("<HIBBhhh", 0, 1000, 0, 0, 0, 0, 0) + struct.pack("<HIBBhhh", 1, 500, 0, 0, 0, 0, 0)
    level, wbits, mem, strategy = params[(i * 37) % len(params)]
    c = zlib.compressobj(level, zlib.DEFLATED, wbits, mem, strategy)
    with open(os.path.join(dst, name[:-4] + ".ohdr"), "wb") as f:
        f.write(c.compress(body) + c.flush())
PY
# Uniform grey (128) pictures: every coefficient is zero, so the tests can
# build their containers by hand, with no encoder, from the bits a block
# takes in the file's tables.
mkdir -p "$out/grey"
for size in 8x8 17x9 64x48 1000x600; do
  w=${size%x*}; h=${size#*x}
  python3 -c "import sys; w, h = $w, $h; sys.stdout.buffer.write(b'P6\n%d %d\n255\n' % (w, h) + bytes([128]) * (3 * w * h))" >"$out/grey/src.ppm"
  for rst in none 1 3B; do
    opt=(); [ $rst = none ] || opt=(-restart $rst)
    cjpeg "${opt[@]}" -grayscale "$out/grey/src.ppm" >"$out/grey/$size-gray-$rst.jpg"
    cjpeg "${opt[@]}" -sample 2x2,1x1,1x1 "$out/grey/src.ppm" >"$out/grey/$size-420-$rst.jpg"
    cjpeg "${opt[@]}" -sample 1x1,1x1,1x1 "$out/grey/src.ppm" >"$out/grey/$size-444-$rst.jpg"
  done
done
rm "$out/grey/src.ppm"

# Progressive and multi-scan versions of the producer corpus: jpegtran's own
# progressive script, with restart markers too, a sequential file of several
# scans, and a script of spectral bands and successive approximation.
mkdir -p "$out/derived"
python3 - "$corpus" "$out/derived" <<'PY'
import os, subprocess, sys
src, dst = sys.argv[1], sys.argv[2]
scripts = {
    1: {"seq": "0;\n",
        "bands": "0: 0-0, 0, 2;\n0: 1-5, 0, 1;\n0: 6-63, 0, 3;\n0: 0-0, 2, 1;\n0: 6-63, 3, 2;\n"
                 "0: 6-63, 2, 1;\n0: 1-63, 1, 0;\n0: 0-0, 1, 0;\n"},
    3: {"seq": "0;\n1,2;\n",
        "bands": "0,1,2: 0-0, 0, 1;\n0: 1-9, 0, 2;\n2: 1-63, 0, 1;\n1: 1-63, 0, 1;\n0: 10-63, 0, 2;\n"
                 "0: 1-63, 2, 1;\n0: 1-63, 1, 0;\n0,1,2: 0-0, 1, 0;\n2: 1-63, 1, 0;\n1: 1-63, 1, 0;\n"},
}
def components(data):
    pos = 2
    while pos + 4 <= len(data) and data[pos] == 0xFF:
        marker, length = data[pos + 1], data[pos + 2] << 8 | data[pos + 3]
        if marker in (0xC0, 0xC1):
            return data[pos + 9]
        if marker == 0xDA:
            break
        pos += 2 + length
    return 0
for name in sorted(os.listdir(src)):
    path = os.path.join(src, name)
    n = components(open(path, "rb").read())
    if n not in scripts:
        continue
    stem = os.path.join(dst, name[:-4])
    runs = {"prog": ["-progressive"], "progrst": ["-progressive", "-restart", "3B"]}
    for kind, text in scripts[n].items():
        with open(stem + "." + kind + ".scans", "w") as f:
            f.write(text)
        runs[kind] = ["-scans", stem + "." + kind + ".scans"]
    for kind, args in runs.items():
        with open(stem + "." + kind + ".jpg", "wb") as f:
            subprocess.run(["jpegtran"] + args + [path], stdout=f, check=True)
    for kind in scripts[n]:
        os.remove(stem + "." + kind + ".scans")
PY

echo "ostvan fixtures: $(ls "$out/grey" | wc -l) uniform grey, $(ls "$out/derived" | wc -l) derived from the producer corpus, $(ls "$out/jpeg" | wc -l) files, $(ls "$out/refused" | wc -l) refused, $(ls "$out/ohdr" | wc -l) compressed headers, in $out"
