#!/usr/bin/env bash
# JPEG images inside containers, from their real producers: cjpeg's
# baseline, optimised, restart-marker and progressive images of photo-like
# ImageMagick plasma pictures, stored in zip (zip -0) and tar archives and
# deflated inside zip archives by Info-ZIP zip (zlib) and 7-Zip's own
# deflate (7zz -tzip); the same images on their own; and PNG images
# re-compressed by zopflipng, whose streams zlib does not make.
#
#   tests/deflate/fixtures.d/jpeg.sh OUTDIR
#
# OUTDIR/top/*.jpg, OUTDIR/*.zip|*.tar and OUTDIR/zopflipng/*.png are what
# the tests take; OUTDIR/bench/photos.zip (cjpeg -quality 90, deflated by
# zip) is the benchmark's zip of photos.
set -euo pipefail
mkdir -p "$1"
out=$(cd "$1" && pwd)
convert=/usr/bin/convert  # Debian's ImageMagick 6
for t in "$convert" cjpeg zip 7zz tar zopflipng; do
  command -v "$t" >/dev/null || { echo "jpeg fixtures: $t is missing (scripts/deps)" >&2; exit 1; }
done
mkdir -p "$out/top" "$out/zopflipng" "$out/bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Photo-like pictures: plasma fractals of a few sizes (odd ones leave
# partial blocks), with fixed seeds so the corpus is the same every time.
sizes=(320x240 257x181 400x300)
for i in "${!sizes[@]}"; do
  "$convert" -size "${sizes[$i]}" -seed $((61 + i)) plasma:fractal "$work/p$i.ppm"
done
"$convert" "$work/p0.ppm" -colorspace Gray "$work/g0.pgm"

# cjpeg's kinds: baseline (standard tables), optimised tables, restart
# markers every row and every 5 blocks, 4:2:0 and 4:4:4, progressive.
for i in "${!sizes[@]}"; do
  cjpeg -quality 85 "$work/p$i.ppm" > "$out/top/baseline-$i.jpg"
  cjpeg -quality 85 -optimize "$work/p$i.ppm" > "$out/top/optimised-$i.jpg"
  cjpeg -quality 90 -restart 1 "$work/p$i.ppm" > "$out/top/restart-rows-$i.jpg"
  cjpeg -quality 75 -restart 5B -sample 1x1 "$work/p$i.ppm" > "$out/top/restart-blocks-444-$i.jpg"
  cjpeg -quality 85 -progressive "$work/p$i.ppm" > "$out/top/progressive-$i.jpg"
done
cjpeg -quality 80 -optimize "$work/g0.pgm" > "$out/top/grey-optimised.jpg"

# Containers of all of them: stored, and deflated by zlib and by 7-Zip (both
# store the grey image, which deflate does not shrink).
(cd "$out/top" && zip -q -X -0 "$out/stored.zip" ./*.jpg)
(cd "$out/top" && zip -q -X -9 "$out/zip-9.zip" ./*.jpg)
(cd "$out/top" && zip -q -X -6 "$out/zip-6.zip" ./*.jpg)
(cd "$out/top" && 7zz a -bd -bso0 -tzip -mx=9 "$out/7z-mx9.zip" ./*.jpg)
(cd "$out/top" && 7zz a -bd -bso0 -tzip -mx=5 "$out/7z-mx5.zip" ./*.jpg)
tar -C "$out/top" --format=ustar --owner=0 --group=0 --mtime=2026-01-01 -cf "$out/jpegs.tar" .

# zopflipng: PNGs whose IDAT streams only the kovrin engine re-creates (of
# noisy pictures zopfli writes streams that zlib's re-simulation takes too).
for i in 0 1; do
  "$convert" "$work/p$i.ppm" -colors $((16 + 16 * i)) "$work/palette-$i.png"
  zopflipng -y --iterations=5 "$work/palette-$i.png" "$out/zopflipng/palette-$i.png" >/dev/null
done

# The benchmark's zip: photos at cjpeg -quality 90, deflated by zip.
mkdir -p "$work/photos"
for i in 0 1 2 3 4 5; do
  "$convert" -size 800x600 -seed $((100 + i)) plasma:fractal "$work/b$i.ppm"
  cjpeg -quality 90 "$work/b$i.ppm" > "$work/photos/photo-$i.jpg"
done
(cd "$work/photos" && zip -q -X -9 "$out/bench/photos.zip" ./*.jpg)
