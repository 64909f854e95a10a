#!/usr/bin/env bash
# Builds the producer groups that `bench_main_deflate --groups OUT` measures,
# one directory a group, from what a Debian machine carries (scripts/deps
# installs the tools):
#   optipng, pngcrush, pillow-opt  PNG images recompressed by optipng (-o2),
#                                  pngcrush and Pillow with optimize=True
#   icons                          the largest PNG images of the Adwaita theme
#   wallpapers                     the PNG wallpapers of mate-backgrounds and
#                                  ukui-wallpapers as they are
#   zopfli, 7z-9, libdeflate-12    gzip files of text, source and binaries
#   gzip-6, zlib-6                 the same contents by zlib at level 6
#   tar.gz                         tar archives of documentation, gzip -6
#   pdf                            PDF files written by qpdf (zlib streams)
#   jar                            the system's largest jar files
#   pillow                         PNG images as Pillow writes them by default
#   tar.zst                        tar archives holding gzip files, zstd -3
# Several minutes, mostly zopfli and optipng.
#   bench/deflate_groups.sh OUT
set -euo pipefail
out=${1:?usage: deflate_groups.sh OUT}
for t in optipng pngcrush zopfli 7zz libdeflate-gzip qpdf zstd python3; do
  command -v "$t" >/dev/null || { echo "deflate_groups: $t is missing (scripts/deps installs it)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import PIL' 2>/dev/null || { echo "deflate_groups: python3-pil is missing" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"/{optipng,pngcrush,pillow-opt,icons,wallpapers,zopfli,7z-9,libdeflate-12,gzip-6,zlib-6,tar.gz,pdf,jar,pillow,tar.zst}

# Contents of the gzip groups: manual pages as text, C headers, binaries.
find /usr/share/man/man1 -type f -name '*.gz' | sort | xargs zcat 2>/dev/null | head -c 3000000 >"$tmp/man" || true
find /usr/include -type f -name '*.h' | sort | xargs cat 2>/dev/null | head -c 2000000 >"$tmp/source" || true
find /usr/bin -maxdepth 1 -type f -size +64k | sort | xargs cat 2>/dev/null | head -c 1000000 >"$tmp/binary" || true
for f in man source binary; do
  gzip -6 -n -c "$tmp/$f" >"$out/gzip-6/$f.gz"
  /usr/bin/python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1], "rb").read(), 6))' \
    "$tmp/$f" >"$out/zlib-6/$f.zlib"
  libdeflate-gzip -12 -c "$tmp/$f" >"$out/libdeflate-12/$f.gz"
  zopfli -c "$tmp/$f" >"$out/zopfli/$f.gz"
  rm -f "$out/7z-9/$f.gz"
  7zz a -tgzip -mx=9 "$out/7z-9/$f.gz" "$tmp/$f" >/dev/null
done

# Documentation trees as tar archives: gzip -6, and zstd -3 of the same
# archives, whose changelogs are gzip files themselves.
i=0
du -s /usr/share/doc/* | awk '$1 >= 1500 && $1 <= 8000 {print $2}' | sort >"$tmp/docs"
for d in $(head -n 3 "$tmp/docs"); do
  i=$((i + 1))
  tar -C "$(dirname "$d")" -cf "$tmp/doc$i.tar" --sort=name --mtime=@1600000000 --owner=0 --group=0 "$(basename "$d")"
  gzip -6 -n -c "$tmp/doc$i.tar" >"$out/tar.gz/doc$i.tar.gz"
  zstd -q -3 -c "$tmp/doc$i.tar" >"$out/tar.zst/doc$i.tar.zst"
done

# PDF files: qpdf's own output of PDFs on the system, streams recompressed.
find /usr/share/doc -type f -name '*.pdf' -size +100k | sort >"$tmp/pdfs"
head -n 6 "$tmp/pdfs" | while read -r p; do
  qpdf --recompress-flate --compression-level=6 "$p" "$out/pdf/$(basename "$p")" 2>/dev/null || true
done

# The system's largest jar files.
find /usr/share/java -type f -name '*.jar' -printf '%s %p\n' | sort -rn >"$tmp/jars"
head -n 4 "$tmp/jars" | while read -r _ j; do cp "$j" "$out/jar/"; done

# PNG images: the largest wallpapers as they are, the largest icons, and
# some of both recompressed by each optimiser and written by Pillow.
find /usr/share/backgrounds -type f -name '*.png' -size +100k | sort >"$tmp/wallpapers"
while read -r p; do cp "$p" "$out/wallpapers/"; done <"$tmp/wallpapers"
find /usr/share/icons/Adwaita -type f -name '*.png' -printf '%s %p\n' | sort -rn >"$tmp/all-icons"
head -n 6 "$tmp/all-icons" >"$tmp/icons"
n=0
while read -r _ p; do
  n=$((n + 1))
  cp "$p" "$out/icons/icon$n.$(basename "$p")"
done <"$tmp/icons"
# Sources of the optimisers: three wallpapers of 0.4 to 2 MB and two icons.
find /usr/share/backgrounds -type f -name '*.png' -size +300k -size -2100k | sort >"$tmp/mid"
{ head -n 3 "$tmp/mid"; awk 'NR <= 2 {print $2}' "$tmp/icons"; } >"$tmp/sources"
n=0
while read -r p; do
  n=$((n + 1))
  name="p$n.$(basename "$p")"
  optipng -quiet -o2 -out "$out/optipng/$name" "$p"
  pngcrush -q "$p" "$out/pngcrush/$name" >/dev/null 2>&1
  /usr/bin/python3 - "$p" "$out/pillow-opt/$name" "$out/pillow/$name" <<'PY'
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
im.save(sys.argv[2], optimize=True)
im.save(sys.argv[3])
PY
done <"$tmp/sources"
du -sh "$out"/* >&2
