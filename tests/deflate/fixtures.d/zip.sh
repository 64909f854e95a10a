#!/usr/bin/env bash
# Zip archives from their real producers: Python's zipfile (deflated at
# levels 1-9, stored containers, forced Zip64, more than 65,535 entries, a
# comment holding the end record's magic), Info-ZIP zip -0..-9 and streamed
# (data descriptors), an archive cut before its directory, jars from
# OpenJDK's jar, a sample of the system's jars and the JDK's src.zip.
#
#   tests/deflate/fixtures.d/zip.sh OUTDIR
#
# OUTDIR/*.zip|*.jar are opened and restored by the tests; OUTDIR/large/
# holds the archives that only the Release build and the benchmark take
# whole.
set -euo pipefail
out=$1
for t in python3 zip jar gzip tar convert cjpeg; do
  command -v "$t" >/dev/null || { echo "zip fixtures: $t is missing (scripts/deps)" >&2; exit 1; }
done
mkdir -p "$out/large"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Text inputs: licences and documentation of the system, and a generated log.
mkdir -p "$work/in"
cp /usr/share/common-licenses/GPL-3 "$work/in/gpl3.txt"
cp /usr/share/common-licenses/Apache-2.0 "$work/in/apache.txt"
python3 - "$work/in/log.txt" <<'PY'
import sys, random
r = random.Random(53)
with open(sys.argv[1], "w") as f:
    for i in range(20000):
        f.write(f"2026-12-15T06:{i//600%60:02d}:{i%60:02d} host{r.randrange(8)} svc[{r.randrange(900)}]: "
                f"request {r.randrange(10**6)} took {r.randrange(5000)} ms status {r.choice([200,200,200,404,500])}\n")
PY
head -c 3000 "$work/in/gpl3.txt" > "$work/in/small.txt"
: > "$work/in/empty.txt"
printf 'x' > "$work/in/one.txt"
gzip -6 -c "$work/in/apache.txt" > "$work/in/apache.gz"
tar -C "$work/in" -cf "$work/in/texts.tar" gpl3.txt small.txt
convert -size 96x64 gradient:red-blue "$work/in/grad.png"
convert -size 64x48 plasma:fractal -seed 53 "$work/in/pic.ppm" 2>/dev/null || convert -size 64x48 gradient:green-yellow "$work/in/pic.ppm"
cjpeg -quality 85 "$work/in/pic.ppm" > "$work/in/pic.jpg"

# Python's zipfile.
python3 - "$work/in" "$out" <<'PY'
import os, sys, zipfile
src, out = sys.argv[1], sys.argv[2]
texts = ["gpl3.txt", "apache.txt", "log.txt", "small.txt", "empty.txt", "one.txt"]
for level in range(1, 10):
    with zipfile.ZipFile(f"{out}/py-deflated-{level}.zip", "w", zipfile.ZIP_DEFLATED, compresslevel=level) as z:
        for t in texts:
            z.write(os.path.join(src, t), t)
# Stored containers inside (and a nested zip made first).
with zipfile.ZipFile(f"{src}/inner.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.write(os.path.join(src, "gpl3.txt"), "gpl3.txt")
with zipfile.ZipFile(f"{out}/py-stored-containers.zip", "w", zipfile.ZIP_STORED) as z:
    for t in ["inner.zip", "apache.gz", "grad.png", "pic.jpg", "texts.tar", "small.txt"]:
        z.write(os.path.join(src, t), t)
with zipfile.ZipFile(f"{out}/py-zip64.zip", "w", zipfile.ZIP_DEFLATED, allowZip64=True) as z:
    for t in texts[:4]:
        with open(os.path.join(src, t), "rb") as f:
            data = f.read()
        with z.open(t, "w", force_zip64=True) as w:
            w.write(data)
with zipfile.ZipFile(f"{out}/py-comment.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.write(os.path.join(src, "log.txt"), "log.txt")
    z.comment = b"a comment holding PK\x05\x06 in its text"
# More than 65,535 entries: the end record's count overflows into Zip64.
with zipfile.ZipFile(f"{out}/large/py-many.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(65600):
        z.writestr(f"e/{i:05d}.txt", f"entry {i} " * (1 + i % 7))
PY

# Info-ZIP at every level, and streamed from a pipe (data descriptors).
for level in 0 1 2 3 4 5 6 7 8 9; do
  (cd "$work/in" && zip -q -X -"$level" "$out/infozip-$level.zip" gpl3.txt apache.txt log.txt small.txt apache.gz grad.png)
done
cat "$work/in/log.txt" | zip -q -X - - > "$out/infozip-streamed.zip"
# A cut archive: everything before the central directory.
python3 - "$out/infozip-6.zip" "$out/cut.zip" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read()
end = b.rfind(b"PK\x05\x06")
cd = struct.unpack_from("<I", b, end + 16)[0]
open(sys.argv[2], "wb").write(b[:cd])
PY

# OpenJDK's jar: a jar of generated classes' sources and texts.
mkdir -p "$work/jar/pkg"
for i in $(seq 1 40); do
  printf 'package pkg;\n/** Item %d. */\npublic final class C%d {\n  public static int value() { return %d * 31 + "%s".length(); }\n}\n' \
    "$i" "$i" "$i" "$(head -c $((i * 40)) "$work/in/gpl3.txt" | tr -d '"\\\n')" > "$work/jar/pkg/C$i.java"
done
cp "$work/in/apache.txt" "$work/jar/LICENSE"
(cd "$work/jar" && jar cf "$out/openjdk.jar" pkg LICENSE && jar cf0 "$out/openjdk-stored.jar" pkg LICENSE)

# A sample of the system's jars, by name so the sample stays fixed.
for j in commons-cli commons-io commons-lang3 guava; do
  f=/usr/share/java/$j.jar
  [ -e "$f" ] || { echo "zip fixtures: $f is missing" >&2; exit 1; }
  cp -L "$f" "$out/large/system-$j.jar"
done
srczip=""
for s in /usr/lib/jvm/*/lib/src.zip; do [ -s "$s" ] && { srczip=$s; break; }; done
[ -n "$srczip" ] || { echo "zip fixtures: no JDK src.zip (openjdk-17-source)" >&2; exit 1; }
ln -sf "$srczip" "$out/large/jdk-src.zip"
