#!/usr/bin/env bash
# zstd frames from the zstd program: levels 1 and 3 as the program writes
# them by default, with --single-thread, with -T2 and with --no-check, of
# text, binaries and a tar archive; level 19; and two frames in one file.
#   zstd.sh OUTDIR
set -euo pipefail
out=$1
for tool in zstd tar gzip; do command -v "$tool" >/dev/null || { echo "zstd.sh: $tool is missing" >&2; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Text: manual pages of section 1 in name order, 800 kB; binaries: programs
# of /usr/bin in name order, 500 kB; a tar of manual pages (about 700 kB, fixed
# owner and time so that it is the same on every machine).
mkdir -p "$work/pages"
# head ends these pipes early, so their writers' SIGPIPE is expected: the
# sizes are checked below instead.
set +o pipefail
find /usr/share/man/man1 -name '*.1.gz' -print0 | LC_ALL=C sort -z | head -z -n 400 |
  while IFS= read -r -d '' f; do gzip -dc "$f" > "$work/pages/$(basename "$f" .gz)"; done
find "$work/pages" -type f -print0 | LC_ALL=C sort -z | xargs -0 cat 2>/dev/null | head -c 800000 > "$work/text"
find /usr/bin -maxdepth 1 -type f -size -300k -print0 | LC_ALL=C sort -z | head -z -n 60 | xargs -0 cat 2>/dev/null |
  head -c 500000 > "$work/binary"
(cd "$work/pages" && find . -type f | LC_ALL=C sort | head -n 70 > "$work/list")
(cd "$work/pages" && tar --format=ustar --owner=0 --group=0 --numeric-owner --mtime=2024-01-01 -cf "$work/tar" -T "$work/list")
# A tar of the pages as they are installed (gzip files): its members open.
find /usr/share/man/man1 -name '*.1.gz' -print0 | LC_ALL=C sort -z | head -z -n 80 > "$work/gzlist"
set -o pipefail
tar --format=ustar --owner=0 --group=0 --numeric-owner --mtime=2024-01-01 -cf "$work/targz" --null -T "$work/gzlist" 2>/dev/null
zstd -q -3 -c "$work/targz" > "$out/targz-3.zst"
for f in text binary tar; do
  [ "$(stat -c %s "$work/$f")" -ge 400000 ] || { echo "zstd.sh: too little input for $f" >&2; exit 1; }
done

for src in text binary tar; do
  for level in 1 3; do
    zstd -q -"$level" -c "$work/$src" > "$out/$src-$level.zst"
    zstd -q -"$level" --single-thread -c "$work/$src" > "$out/$src-$level-single.zst"
    zstd -q -"$level" -T2 -c "$work/$src" > "$out/$src-$level-T2.zst"
    zstd -q -"$level" --no-check -c "$work/$src" > "$out/$src-$level-nocheck.zst"
  done
  zstd -q -19 -c "$work/$src" > "$out/$src-19.zst"
done
head -c 300000 "$work/text" > "$work/a" && zstd -q -3 -c "$work/a" > "$work/a.zst"
head -c 200000 "$work/binary" > "$work/b" && zstd -q -1 -c "$work/b" > "$work/b.zst"
cat "$work/a.zst" "$work/b.zst" > "$out/two-frames.zst"
