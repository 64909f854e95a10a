#!/usr/bin/env bash
# Deflate streams from producers other than zlib, into OUTDIR:
#   libdeflate-LEVEL.INPUT.gz  libdeflate-gzip at levels 1-12
#   zopfli.INPUT.gz            zopfli (15 iterations, its default)
#   7z-gzip-LEVEL.INPUT.gz     7-Zip's gzip writer at -mx=1..9
#   7z-zip-LEVEL.INPUT.zip     7-Zip's zip writer at -mx=1..9 (deflate)
#   igzip-LEVEL.INPUT.gz       ISA-L's igzip at levels 0-3
#   pigz-11.INPUT.gz           pigz -11 (its zopfli level)
#   infozip-LEVEL.INPUT.zip    Info-ZIP zip at levels 1-9
#   advpng-LEVEL.IMAGE.png     AdvanceCOMP's advpng -z -f at levels 1-4 (its
#                              zlib, libdeflate, 7-Zip and zopfli encoders)
#                              over PNG images that ImageMagick wrote
#   bench/text, bench/libdeflate-6.text.gz, bench/7z-gzip-9.text.gz
#                              about 4 MB of manual pages as text and two of
#                              its gzip files, for bench_main_deflate
# Inputs: a manual page's source, a C header and a short text, all from the
# system.
#
#   tests/deflate/fixtures.d/producers.sh OUTDIR
set -euo pipefail
out=$1
for t in libdeflate-gzip zopfli 7zz igzip pigz zip advpng convert-im6.q16; do
  command -v "$t" >/dev/null || { echo "producers fixtures: $t is missing (scripts/deps installs it)" >&2; exit 1; }
done
in=$(mktemp -d)
trap 'rm -rf "$in"' EXIT
mkdir -p "$out/bench"

man=/usr/share/man/man1/tar.1.gz
header=/usr/include/stdio.h
for f in "$man" "$header"; do
  [ -f "$f" ] || { echo "producers fixtures: $f is missing" >&2; exit 1; }
done
gzip -dc "$man" >"$in/man"
cp "$header" "$in/source"
head -c 1500 /usr/include/stdlib.h >"$in/short"
find "$in" -type f -exec touch -d @1600000000 {} +

for f in "$in"/*; do
  name=$(basename "$f")
  for l in 1 2 3 4 5 6 7 8 9 10 11 12; do
    libdeflate-gzip -$l -c "$f" >"$out/libdeflate-$l.$name.gz"
  done
  zopfli -c "$f" >"$out/zopfli.$name.gz"
  for l in 1 2 3 4 5 6 7 8 9; do
    # 7-Zip writes only into a named archive, and never over one.
    7zz a -tgzip -mx=$l "$out/7z-gzip-$l.$name.gz" "$f" >/dev/null
    7zz a -tzip -mm=Deflate -mx=$l "$out/7z-zip-$l.$name.zip" "$f" >/dev/null
    (cd "$in" && zip -q -X -$l - "$name") >"$out/infozip-$l.$name.zip"
  done
  for l in 0 1 2 3; do
    igzip -$l -n -c "$f" >"$out/igzip-$l.$name.gz"
  done
  pigz -11 -n -c "$f" >"$out/pigz-11.$name.gz"
done

# PNG images as ImageMagick writes them, recompressed in place by advpng
# (forced: it keeps the old file when its own is not smaller).
convert-im6.q16 rose: -depth 8 -define png:compression-level=9 "PNG24:$in/rose.png"
convert-im6.q16 -seed 7 -size 96x72 plasma: -depth 8 -define png:compression-level=9 "PNG24:$in/plasma.png"
for img in rose plasma; do
  for l in 1 2 3 4; do
    cp "$in/$img.png" "$out/advpng-$l.$img.png"
    advpng -q -f -z -$l "$out/advpng-$l.$img.png"
    # advpng says nothing when it skips an image it cannot read.
    ! cmp -s "$in/$img.png" "$out/advpng-$l.$img.png" || { echo "producers fixtures: advpng left $img.png" >&2; exit 1; }
  done
done

# The benchmark's text: manual pages of section 1 in name order, about 4 MB.
( set +o pipefail
  find /usr/share/man/man1 -name '*.gz' | LC_ALL=C sort | xargs gzip -dc 2>/dev/null | head -c $((4 << 20)) ) \
  >"$out/bench/text"
[ "$(stat -c %s "$out/bench/text")" -ge $((4 << 20)) ] || { echo "producers fixtures: too few manual pages" >&2; exit 1; }
libdeflate-gzip -6 -c "$out/bench/text" >"$out/bench/libdeflate-6.text.gz"
7zz a -tgzip -mx=9 "$out/bench/7z-gzip-9.text.gz" "$out/bench/text" >/dev/null
echo "producers fixtures: $(ls "$out" | wc -l) files in $out"
