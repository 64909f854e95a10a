#!/usr/bin/env bash
# PNG images from their real producers: Python PIL at every compress_level
# and with optimize, ImageMagick's -quality (zlib level x 10 + filter),
# optipng -o1 to -o7, images re-cut into odd IDAT runs, and a fixed sample of
# the system's icons (by GTK and other makers; not all of them zlib's).
#   png.sh OUTDIR
set -euo pipefail
out=$1
py=/usr/bin/python3  # Debian's, with python3-pil
convert=/usr/bin/convert  # Debian's ImageMagick 6
for tool in "$py" "$convert" optipng; do command -v "$tool" >/dev/null || { echo "png.sh: $tool is missing" >&2; exit 1; }; done
"$py" -c 'import PIL' || { echo "png.sh: python3-pil is missing" >&2; exit 1; }
mkdir -p "$out"/pil "$out"/imagemagick "$out"/optipng "$out"/cut "$out"/icons

"$py" - "$out" <<'PY'
import io, struct, sys, zlib
from PIL import Image
out = sys.argv[1]

def sources():
    w, h = 96, 80
    rgb = Image.new('RGB', (w, h))
    rgb.putdata([((x * 3) & 255, (y * 5) & 255, ((x ^ y) * 7) & 255) for y in range(h) for x in range(w)])
    grey = Image.new('L', (w, h))
    grey.putdata([(x * y // 9 + (x >> 2) * 13) & 255 for y in range(h) for x in range(w)])
    pal = rgb.convert('P', palette=Image.ADAPTIVE, colors=16)
    rgba = rgb.convert('RGBA')
    rgba.putalpha(grey)
    return {'rgb': rgb, 'grey': grey, 'pal': pal, 'rgba': rgba}

imgs = sources()
for name, im in imgs.items():
    for level in range(10):
        im.save(f'{out}/pil/{name}-{level}.png', compress_level=level)
    im.save(f'{out}/pil/{name}-optimize.png', optimize=True)
    im.save(f'{out}/source-{name}.png', compress_level=0)

# Re-cut runs from one PIL image: several IDAT chunks, a zero-length one, a
# wrong CRC, a run interrupted by another chunk, bytes after the Adler-32.
def chunks(data):
    pos, out = 8, []
    while pos < len(data):
        n = struct.unpack('>I', data[pos:pos + 4])[0]
        out.append((data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]))
        pos += n + 12
    return out

def chunk(kind, body, crc=None):
    c = zlib.crc32(kind + body) if crc is None else crc
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', c)

buf = io.BytesIO()
imgs['rgb'].save(buf, format='PNG', compress_level=6)
parts = chunks(buf.getvalue())
head = b''.join(chunk(k, b) for k, b in parts if k == b'IHDR')
z = b''.join(b for k, b in parts if k == b'IDAT')
sig, end = b'\x89PNG\r\n\x1a\n', chunk(b'IEND', b'')
third = len(z) // 3
cuts = {
    'several': [chunk(b'IDAT', z[:third]), chunk(b'IDAT', z[third:2 * third]), chunk(b'IDAT', z[2 * third:])],
    'zero-length': [chunk(b'IDAT', z[:third]), chunk(b'IDAT', b''), chunk(b'IDAT', z[third:])],
    'wrong-crc': [chunk(b'IDAT', z[:third], crc=0x12345678), chunk(b'IDAT', z[third:])],
    'interrupted': [chunk(b'IDAT', z[:third]), chunk(b'tEXt', b'Comment\0cut'), chunk(b'IDAT', z[third:])],
    'after-adler': [chunk(b'IDAT', z + b'\0\0')],
}
for name, body in cuts.items():
    with open(f'{out}/cut/{name}.png', 'wb') as f:
        f.write(sig + head + b''.join(body) + end)
PY

# ImageMagick: -quality is zlib level x 10 + PNG filter (5 adaptive).
for src in rgb grey; do
  for level in 0 1 2 3 4 5 6 7 8 9; do
    for filter in 0 1 5; do
      "$convert" "$out/source-$src.png" -quality "$level$filter" "$out/imagemagick/$src-$level$filter.png"
    done
  done
done

for o in 1 2 3 4 5 6 7; do
  optipng -quiet -o"$o" -out "$out/optipng/rgb-o$o.png" "$out/source-rgb.png"
done
rm -f "$out"/source-*.png

# System icons: every 60th PNG of the icon themes in name order, at most 48.
icons=$(find /usr/share/icons -name '*.png' -size -64k | LC_ALL=C sort | awk 'NR % 60 == 1 && ++n <= 48')
[ -n "$icons" ] || { echo "png.sh: no system icons under /usr/share/icons" >&2; exit 1; }
i=0
for f in $icons; do cp "$f" "$out/icons/$(printf %02d $i)-$(basename "$f")"; i=$((i + 1)); done
