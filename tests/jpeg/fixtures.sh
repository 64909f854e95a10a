#!/usr/bin/env bash
# Builds the corpus of real JPEG files that the JPEG tests read, made by this
# machine's producers: libjpeg-turbo's cjpeg and jpegtran over their options,
# ImageMagick, PIL, ffmpeg's MJPEG encoder, guetzli, jpeg-js (from npm,
# pinned), exiftool's metadata, the photographs that mate-backgrounds and
# ukui-wallpapers ship, and files to refuse (progressive, arithmetic, the
# hand-made ones committed beside this script).
#
#   tests/jpeg/fixtures.sh [output-dir]
#
# The default output directory is build-fixtures/jpeg at the top of the
# tree, where the tests look for it (or wherever ZARN_JPEG_FIXTURES points).
# A missing producer is an error: the tests need every one.
#
# Layout of the output: accept/PRODUCER-NAME.jpg must re-create exactly,
# refuse/PRODUCER-NAME.jpg must be refused; src/ holds the source images.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-${ZARN_JPEG_FIXTURES:-$root/build-fixtures/jpeg}}
# The system's Python, which has PIL (a user's own python3 may not).
py=/usr/bin/python3
jpegjs_version=0.4.4

need=(cjpeg djpeg jpegtran convert-im6.q16 ffmpeg guetzli exiftool npm node "$py")
for t in "${need[@]}"; do
  command -v "$t" >/dev/null || { echo "jpeg fixtures: $t is missing (scripts/deps installs it)" >&2; exit 1; }
done
"$py" -c 'import PIL' 2>/dev/null || { echo "jpeg fixtures: python3-pil is missing" >&2; exit 1; }
photos=()
for f in Garden LadyBird Storm YellowFlower; do photos+=("/usr/share/backgrounds/mate/nature/$f.jpg"); done
# Aqua and Wood as mate ships them; the-mouse (ukui) has restart markers.
shipped=(/usr/share/backgrounds/mate/nature/Aqua.jpg /usr/share/backgrounds/mate/nature/Wood.jpg
  /usr/share/backgrounds/the-mouse.jpg)
progressive=(/usr/share/backgrounds/mate/nature/FreshFlower.jpg /usr/share/backgrounds/mate/nature/GreenMeadow.jpg)
for f in "${photos[@]}" "${shipped[@]}" "${progressive[@]}"; do
  [ -f "$f" ] || { echo "jpeg fixtures: $f is missing (mate-backgrounds and ukui-wallpapers install it)" >&2; exit 1; }
done

rm -rf "$out"
mkdir -p "$out/src" "$out/accept" "$out/refuse"
src=$out/src acc=$out/accept ref=$out/refuse

# Sources: the photographs decoded by djpeg and cut to fixed sizes with PIL;
# gradients and noise only for the odd sizes.
for i in "${!photos[@]}"; do djpeg -pnm "${photos[$i]}" >"$src/photo$i.pnm"; done
"$py" - "$src" <<'PY'
import os, random, sys
from PIL import Image
d = sys.argv[1]
def crop(i, w, h, name, box_at=(0.3, 0.25)):
    im = Image.open(os.path.join(d, "photo%d.pnm" % i)).convert("RGB")
    x = int((im.width - w) * box_at[0]); y = int((im.height - h) * box_at[1])
    im.crop((x, y, x + w, y + h)).save(os.path.join(d, name + ".ppm"))
crop(0, 256, 192, "small")
crop(1, 640, 480, "mid")
crop(2, 2048, 1024, "wide")
crop(3, 333, 251, "odd")
Image.open(os.path.join(d, "photo1.pnm")).convert("RGB").resize((96, 64)).save(os.path.join(d, "tiny.png"))
Image.open(os.path.join(d, "photo3.pnm")).convert("RGB").resize((128, 96)).save(os.path.join(d, "little.ppm"))
rng = random.Random(45)
for w, h in [(1, 1), (1, 37), (37, 1), (7, 9), (17, 9), (15, 17), (65500, 8), (8, 65500)]:
    im = Image.new("RGB", (w, h))
    px = [((x * 255) // max(w - 1, 1), (y * 255) // max(h - 1, 1), rng.randrange(256)) for y in range(h) for x in range(w)]
    im.putdata(px)
    im.save(os.path.join(d, "size%dx%d.ppm" % (w, h)))
PY
rm -f "$src"/photo*.pnm

# cjpeg: quality x sampling (and grayscale) x optimize, restart intervals, odd sizes.
for q in 10 30 50 75 85 90 95 100; do
  for s in 1x1 2x1 2x2 4x1 gray; do
    for o in 0 1; do
      opts=(-quality "$q"); [ "$o" = 1 ] && opts+=(-optimize)
      if [ "$s" = gray ]; then opts+=(-grayscale); else opts+=(-sample "$s"); fi
      cjpeg "${opts[@]}" "$src/small.ppm" >"$acc/cjpeg-q$q-$s-opt$o.jpg" 2>/dev/null
    done
  done
done
for r in 1 3B 7B; do
  for s in 1x1 2x2; do cjpeg -quality 80 -sample "$s" -restart "$r" "$src/mid.ppm" >"$acc/cjpeg-restart$r-$s.jpg"; done
  cjpeg -quality 80 -grayscale -restart "$r" "$src/odd.ppm" >"$acc/cjpeg-restart$r-gray-odd.jpg"
done
cjpeg -quality 85 -sample 1x1 "$src/wide.ppm" >"$acc/cjpeg-wide-1x1.jpg"
cjpeg -quality 85 -sample 1x1 -restart 5 "$src/wide.ppm" >"$acc/cjpeg-wide-1x1-restart5.jpg"
cjpeg -quality 75 -sample 2x2 -restart 2B "$src/wide.ppm" >"$acc/cjpeg-wide-2x2-restart2B.jpg"
for f in "$src"/size*.ppm; do
  n=$(basename "$f" .ppm)
  cjpeg -quality 90 -sample 2x2 "$f" >"$acc/cjpeg-$n-2x2.jpg"
  cjpeg -quality 90 -grayscale "$f" >"$acc/cjpeg-$n-gray.jpg"
done
cjpeg -quality 75 -sample 2x2 -restart 1 "$src/size7x9.ppm" >"$acc/cjpeg-size7x9-restart1.jpg"

# ImageMagick: quality x sampling factor, and CMYK.
im=convert-im6.q16
for q in 40 92; do
  for s in 4:2:0 4:2:2 4:4:4; do $im "$src/odd.ppm" -quality "$q" -sampling-factor "$s" "$acc/imagemagick-q$q-${s//:/}.jpg"; done
done
$im "$src/small.ppm" -colorspace CMYK -quality 85 "$acc/imagemagick-cmyk.jpg"
$im "$src/small.ppm" -colorspace Gray -quality 70 "$acc/imagemagick-gray.jpg"

# PIL: quality x subsampling x optimize, and CMYK.
"$py" - "$src" "$acc" <<'PY'
import os, sys
from PIL import Image
src, acc = sys.argv[1], sys.argv[2]
im = Image.open(os.path.join(src, "odd.ppm")).convert("RGB")
for q in (20, 75, 95):
    for sub in (0, 1, 2):
        for opt in (False, True):
            im.save(os.path.join(acc, "pil-q%d-sub%d-opt%d.jpg" % (q, sub, opt)), quality=q, subsampling=sub, optimize=opt)
Image.open(os.path.join(src, "small.ppm")).convert("CMYK").save(os.path.join(acc, "pil-cmyk.jpg"), quality=80)
Image.open(os.path.join(src, "small.ppm")).convert("L").save(os.path.join(acc, "pil-gray.jpg"), quality=60)
PY

# ffmpeg's MJPEG encoder, one frame each.
for pf in yuvj420p yuvj422p yuvj444p; do
  for q in 2 10 31; do
    ffmpeg -loglevel error -y -i "$src/odd.ppm" -c:v mjpeg -pix_fmt "$pf" -q:v "$q" -frames:v 1 "$acc/ffmpeg-$pf-q$q.jpg"
  done
done

# guetzli on two small images (it is slow).
guetzli --quality 90 "$src/tiny.png" "$acc/guetzli-tiny.jpg"
cjpeg -quality 100 "$src/little.ppm" >"$src/little.jpg"
guetzli --quality 85 "$src/little.jpg" "$acc/guetzli-little.jpg"

# jpeg-js, pinned, installed under the output directory.
mkdir -p "$out/npm"
(cd "$out/npm" && npm install --silent --no-audit --no-fund --no-save "jpeg-js@$jpegjs_version" >/dev/null)
NODE_PATH="$out/npm/node_modules" node - "$src" "$acc" <<'JS'
const fs = require("fs"), path = require("path"), jpeg = require("jpeg-js");
const [src, acc] = process.argv.slice(2);
function ppm(file) {
  const b = fs.readFileSync(file);
  const head = b.toString("latin1", 0, 64).split(/\s+/);
  const w = +head[1], h = +head[2];
  let off = 0, fields = 0;
  while (fields < 4) { while (/\s/.test(String.fromCharCode(b[off]))) off++; while (!/\s/.test(String.fromCharCode(b[off]))) off++; fields++; }
  off++;
  const data = Buffer.alloc(w * h * 4);
  for (let i = 0; i < w * h; i++) { data[4 * i] = b[off + 3 * i]; data[4 * i + 1] = b[off + 3 * i + 1]; data[4 * i + 2] = b[off + 3 * i + 2]; data[4 * i + 3] = 255; }
  return { width: w, height: h, data };
}
for (const [name, q] of [["odd", 50], ["odd", 90], ["small", 75], ["size7x9", 80], ["size1x37", 80]])
  fs.writeFileSync(path.join(acc, `jpegjs-${name}-q${q}.jpg`), jpeg.encode(ppm(path.join(src, name + ".ppm")), q).data);
JS
# jpeg-js fills a scan that ends on a byte boundary with a whole byte of
# ones, which no pad record holds: those files are to be refused.
for f in "$acc"/jpegjs-*.jpg; do
  if [ "$(tail -c 4 "$f" | od -An -tx1 | tr -d ' \n')" = ff00ffd9 ]; then mv "$f" "$ref/"; fi
done

# exiftool: EXIF, XMP, an ICC profile (a minimal one made here) and a
# comment added to a cjpeg file.
"$py" - "$src/profile.icc" <<'PY'
import struct, sys
prof = bytearray(132)
struct.pack_into(">I", prof, 0, 132); prof[4:8] = b"zarn"; struct.pack_into(">I", prof, 8, 0x02100000)
prof[12:16] = b"mntr"; prof[16:20] = b"RGB "; prof[20:24] = b"XYZ "; prof[36:40] = b"acsp"
open(sys.argv[1], "wb").write(bytes(prof))
PY
cp "$acc/cjpeg-q75-2x2-opt0.jpg" "$acc/exiftool-meta.jpg"
exiftool -q -overwrite_original -Artist=zarn -Copyright=test -XMP-dc:Title=corpus -Comment="a comment" \
  "-ICC_Profile<=$src/profile.icc" "$acc/exiftool-meta.jpg"

# jpegtran: restart markers added with everything copied, sequential scan scripts.
jpegtran -restart 4 -copy all "$acc/exiftool-meta.jpg" >"$acc/jpegtran-restart4-copyall.jpg"
jpegtran -restart 1B -copy all "$acc/pil-q75-sub2-opt0.jpg" >"$acc/jpegtran-restart1B.jpg"
printf '0: 0 63 0 0;\n1: 0 63 0 0;\n2: 0 63 0 0;\n' >"$src/percomp.scans"
printf '0: 0 63 0 0;\n1 2: 0 63 0 0;\n' >"$src/lumachroma.scans"
for s in percomp lumachroma; do
  jpegtran -scans "$src/$s.scans" "$acc/cjpeg-q85-2x2-opt0.jpg" >"$acc/jpegtran-scans-$s.jpg"
  jpegtran -scans "$src/$s.scans" -restart 3 "$acc/cjpeg-q85-1x1-opt1.jpg" >"$acc/jpegtran-scans-$s-restart3.jpg"
done

# Bytes after EOI.
{ cat "$acc/cjpeg-q50-2x1-opt1.jpg"; printf 'trailer after the image\n'; } >"$acc/trailer-text.jpg"
{ cat "$acc/pil-q75-sub0-opt0.jpg"; head -c 300 "$acc/cjpeg-q30-gray-opt0.jpg"; } >"$acc/trailer-jpeg.jpg"

# Photographs as shipped.
for f in "${shipped[@]}"; do cp "$f" "$acc/shipped-$(basename "$f")"; done

# To refuse: progressive and arithmetic coding, the progressive wallpapers,
# and the hand-made files (a 12-bit SOF1, an SOF3 frame, a DNL segment,
# 0xFF fill before a marker, five components).
cjpeg -quality 75 -progressive "$src/small.ppm" >"$ref/cjpeg-progressive.jpg"
cjpeg -quality 75 -arithmetic "$src/small.ppm" >"$ref/cjpeg-arithmetic.jpg"
jpegtran -progressive "$acc/cjpeg-q90-2x2-opt1.jpg" >"$ref/jpegtran-progressive.jpg"
for f in "${progressive[@]}"; do cp "$f" "$ref/shipped-$(basename "$f")"; done
for f in "$here"/data/refuse/*.jpg; do cp "$f" "$ref/handmade-$(basename "$f")"; done

echo "jpeg fixtures: $(ls "$acc" | wc -l) to accept, $(ls "$ref" | wc -l) to refuse in $out"
