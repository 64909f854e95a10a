#!/bin/sh
# Builds the mixed benchmark corpus from what a Debian machine carries:
# C headers, man pages as text, ELF binaries, generated CSV, and files that
# are already compressed (gzip'd docs, jars). About 100 MiB by default.
#   bench/mixed_corpus.sh OUT [MiB]
set -eu
out=${1:?usage: mixed_corpus.sh OUT [MiB]}
mib=${2:-100}
part=$((mib * 1024 * 1024 / 5))
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

take() { head -c "$part" > "$tmp/$1"; }

find /usr/include -type f -name '*.h' | sort | xargs cat 2>/dev/null | take source
find /usr/share/man -type f -name '*.gz' | sort | xargs zcat 2>/dev/null | take text
find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +16k | sort | xargs cat 2>/dev/null | take binary
python3 - "$part" > "$tmp/csv" <<'PY'
import random, sys
n = int(sys.argv[1]); random.seed(7)
cities = ["Berlin", "Paris", "Lisbon", "Oslo", "Rome", "Vienna", "Prague", "Dublin"]
out = ["id,date,city,amount,status,comment"]
size = 0; i = 0
while size < n:
    i += 1
    row = "%d,2026-%02d-%02d,%s,%.2f,%s,%s" % (i, 1 + i % 12, 1 + i % 28, random.choice(cities),
          random.random() * 1000, random.choice(["ok", "late", "void"]), "note %d" % random.randrange(500))
    out.append(row); size += len(row) + 1
sys.stdout.write("\n".join(out)[:n])
PY
{ find /usr/share/doc /usr/share/man -type f -name '*.gz' | sort | xargs cat 2>/dev/null
  find /usr/share/java -type f -name '*.jar' | sort | xargs cat 2>/dev/null; } | take packed
cat "$tmp/source" "$tmp/text" "$tmp/binary" "$tmp/csv" "$tmp/packed" > "$out"
ls -l "$out" "$tmp"/* >&2
