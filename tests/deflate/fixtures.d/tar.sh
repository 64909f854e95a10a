#!/usr/bin/env bash
# Tar archives from their real producers, into OUTDIR:
#   gnutar-FORMAT.tar          GNU tar (gnu, ustar and pax formats) of a
#                              directory of text files with .gz, .zip, .png,
#                              .jpg and .zst members
#   python-FORMAT.tar          the same through Python's tarfile
#   gnutar.tgz, python.tgz     compressed as they write it: `tar -czf` (GNU
#                              gzip) and tarfile's "w:gz" (zlib)
#   pigz.tgz                   the GNU tar archive through pigz -6
#   base/prev.TOOL.tar.gz, base/next.TOOL.tar.gz
#                              an archive of text and its next version, with
#                              an early member edited (gzip -6, pigz -6)
#   base/next.TOOL.zstd-patch, base/next.TOOL.xdelta3
#                              the deltas of zstd -19 --patch-from and xdelta3
#   bench/man.tar, bench/man.tar.gz, bench/man-next.tar.gz
#                              about 4 MB of manual pages as text, gzip -6,
#                              and its next version, for bench_main_deflate
#
#   tests/deflate/fixtures.d/tar.sh OUTDIR
set -euo pipefail
out=$1
for t in python3 tar gzip pigz zip zstd xdelta3 convert-im6.q16 cjpeg; do
  command -v "$t" >/dev/null || { echo "tar fixtures: $t is missing (scripts/deps installs it)" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/docs" "$tmp/tree/packed" "$out/base" "$out/bench"

# The tree: licenses as text, and members that are containers themselves.
i=0
for lic in GPL-3 Apache-2.0 Artistic MPL-2.0 LGPL-2.1 GFDL-1.3; do
  cp "/usr/share/common-licenses/$lic" "$tmp/tree/docs/$lic.txt"
done
cat "$tmp"/tree/docs/GPL-3.txt "$tmp"/tree/docs/Apache-2.0.txt >"$tmp/text"
gzip -6 -n -c "$tmp/text" >"$tmp/tree/packed/licenses.gz"
(cd "$tmp/tree/docs" && zip -q -X -6 - GPL-3.txt MPL-2.0.txt) >"$tmp/tree/packed/licenses.zip"
zstd -q -19 -c "$tmp/text" >"$tmp/tree/packed/licenses.zst"
convert-im6.q16 rose: -define png:compression-level=9 "$tmp/tree/packed/rose.png"
convert-im6.q16 -size 160x120 gradient:navy-gold ppm:- | cjpeg -quality 85 >"$tmp/tree/packed/gradient.jpg"
find "$tmp/tree" -exec touch -d @1600000000 {} +

gnu=(--sort=name --mtime=@1600000000 --owner=0 --group=0 --numeric-owner)
for fmt in gnu ustar pax; do
  tar "${gnu[@]}" --format=$fmt -C "$tmp/tree" -cf "$out/gnutar-$fmt.tar" docs packed
done
tar "${gnu[@]}" -C "$tmp/tree" -czf "$out/gnutar.tgz" docs packed
tar "${gnu[@]}" -C "$tmp/tree" -cf - docs packed | pigz -6 -n >"$out/pigz.tgz"

python3 - "$tmp/tree" "$out" <<'EOF'
import os, sys, tarfile
src, dst = sys.argv[1], sys.argv[2]
def fixed(t):
    t.mtime, t.uid, t.gid, t.uname, t.gname = 1600000000, 0, 0, "", ""
    return t
def build(path, mode, **kw):
    with tarfile.open(path, mode, **kw) as tf:
        for top in ("docs", "packed"):
            tf.add(os.path.join(src, top), arcname=top, filter=fixed)
for name, fmt in (("ustar", tarfile.USTAR_FORMAT), ("gnu", tarfile.GNU_FORMAT), ("pax", tarfile.PAX_FORMAT)):
    build(os.path.join(dst, f"python-{name}.tar"), "w", format=fmt)
build(os.path.join(dst, "python.tgz"), "w:gz")
EOF

# An archive and its next version: an early member edited.
mkdir -p "$tmp/prev" "$tmp/next"
for lic in GPL-3 Apache-2.0 Artistic MPL-2.0 LGPL-2.1 GFDL-1.3 GPL-2; do
  cp "/usr/share/common-licenses/$lic" "$tmp/prev/$lic.txt"
done
cp -r "$tmp/prev/." "$tmp/next/"
sed -i '3s/.*/    Copyright (C) 2026 the edited line of the next version/' "$tmp/next/Apache-2.0.txt"
for v in prev next; do
  tar "${gnu[@]}" -C "$tmp/$v" -cf "$tmp/$v.tar" .
  gzip -6 -n -c "$tmp/$v.tar" >"$out/base/$v.gzip.tar.gz"
  pigz -6 -n -c "$tmp/$v.tar" >"$out/base/$v.pigz.tar.gz"
done
# The peers' deltas of the same pairs, which the delta is measured against;
# xdelta3 on the bytes as they are (-D), since inflating them first would
# not give the same file back.
for tool in gzip pigz; do
  zstd -q -f -19 --patch-from="$out/base/prev.$tool.tar.gz" "$out/base/next.$tool.tar.gz" \
    -o "$out/base/next.$tool.zstd-patch" 2>/dev/null
  xdelta3 -q -f -e -9 -D -R -s "$out/base/prev.$tool.tar.gz" "$out/base/next.$tool.tar.gz" "$out/base/next.$tool.xdelta3"
done

# About 4 MB of manual pages as text, one file each, and the next version
# with an early page edited.
python3 - "$tmp/man/pages" <<'EOF'
import gzip, os, sys
dst, total = sys.argv[1], 0
os.makedirs(dst)
for name in sorted(os.listdir("/usr/share/man/man1")):
    if total >= 4000000:
        break
    p = os.path.join("/usr/share/man/man1", name)
    if name.endswith(".gz") and os.path.isfile(p) and not os.path.islink(p):
        data = gzip.open(p).read()
        open(os.path.join(dst, name[:-3]), "wb").write(data)
        total += len(data)
if total < 4000000:
    sys.exit("tar fixtures: the manual pages hold too little text")
EOF
tar "${gnu[@]}" -C "$tmp/man" -cf "$out/bench/man.tar" pages
gzip -6 -n -c "$out/bench/man.tar" >"$out/bench/man.tar.gz"
first=$(ls "$tmp/man/pages" | LC_ALL=C sort | sed -n 3p)
sed -i '5s/$/ (edited in the next version)/' "$tmp/man/pages/$first"
tar "${gnu[@]}" -C "$tmp/man" -cf - pages | gzip -6 -n >"$out/bench/man-next.tar.gz"
echo "tar fixtures: $(ls "$out" | wc -l) entries in $out"
