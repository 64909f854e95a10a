#!/usr/bin/env bash
# Runs every command whose output the README quotes, once, on a tree that is
# built already, and writes each command's output to OUT_DIR beside a record
# of the machine it ran on:
#   bench/readme_figures.sh OUT_DIR [BUILD_DIR]
# BUILD_DIR (default ./build) is a Release configure with the benchmarks and
# examples on, with these built:
#   cmake --build BUILD_DIR --target bench_main_levels bench_main_deflate bench_main_base bench_main_store
# It builds nothing itself. The fixtures come from tests/deflate/fixtures.sh
# and tests/jpeg/fixtures.sh (build-fixtures/ in the source tree, or
# ZARN_FIGURES_FIXTURES); scripts/deps installs the peers' tools.
#
# OUT_DIR/machine.txt: date, commit, processor model, processors, memory,
# compiler and build type, the load average before and after, the wall time.
# OUT_DIR/NAME.txt: one command each, its command line first and its exit
# status, wall and CPU time, peak resident size and load average last. NAME
# is the tag of the README's "TODO-FIGURE NAME" markers:
#   levels          the levels table: every level beside the peers, slow ones
#                   included, one thread pinned to the last processor of this
#                   process's mask, processor time
#   levels-memory   one compress and one restore call per level, each in a
#                   fresh process: peak growth on one processor and on all
#   window          ZARN_WINDOW default, 4096 and 1024: levels 0-2, three
#                   rounds in turn, pinned like levels, processor time
#   deflate-containers  the man-page .tar.gz (gzip -6) and the PDFs, with
#                   per-core opening, restoring on every processor, deltas
#   deflate-sizes   the tar as zstd -1 / -3 files, PNG families, Parquet
#   deflate-jar     the system's Guava jar (the fixtures' copy)
#   deflate-jpeg-zip    a zip of six cjpeg -quality 90 photographs
#   deflate-jpeg    three baseline JPEG photographs (the fixtures' shipped-*),
#                   each alone and the three as one row
#   deflate-producers   gzip files of text by libdeflate -6 and 7-Zip -mx=9
#   base            base deltas beside zstd --patch-from and xdelta3
#   store-memory    the store's get of a 300 MiB object, each in a fresh process
#   fuzz-targets    the fuzz targets, one per fuzz_*.cpp, numbered
#
# What it samples, to finish within a quarter of an hour on 8 processors
# (470 and 517 s in two runs on an 8-processor x86-64 VM at load average 8
# to 20):
# --producers runs without its walk over every producer group of the
# fixtures (--bench-only; the README quotes only the two bench files);
# --sizes takes every 12th of the system's icons (as it always does);
# bench_main_store runs one text and one binary version without its peers
# (git, zstd --patch-from; half an hour), for its memory rows; the levels
# bench times each speed as the best of two runs or as many as fit in 2 s
# (compressing) or 1 s (restoring). The test-time table of the README comes
# from scripts/test on fresh clones, which this script does not run.
set -uo pipefail

out=${1:?usage: bench/readme_figures.sh OUT_DIR [BUILD_DIR]}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${2:-$root/build}" 2>/dev/null && pwd) || { echo "readme_figures: no build directory ${2:-$root/build}" >&2; exit 2; }
fixtures=${ZARN_FIGURES_FIXTURES:-$root/build-fixtures}
# Every command runs under this address-space cap (the cold level's model
# and the store's 300 MiB objects need well under it).
cap=${ZARN_FIGURES_AS:-6000000000}

missing=0
for b in bench/bench_main_levels bench/bench_main_deflate bench/bench_main_base bench/bench_main_store; do
  [ -x "$build/$b" ] || { echo "readme_figures: $build/$b is not built" >&2; missing=1; }
done
for f in deflate/tar/bench deflate/producers/bench deflate/jpeg/bench/photos.zip deflate/zip/large/system-guava.jar \
         deflate/png jpeg/accept/shipped-the-mouse.jpg; do
  [ -e "$fixtures/$f" ] || { echo "readme_figures: $fixtures/$f is missing (tests/deflate/fixtures.sh, tests/jpeg/fixtures.sh)" >&2; missing=1; }
done
[ "$missing" = 0 ] || exit 2
for t in prlimit taskset /usr/bin/time lscpu; do
  command -v "$t" >/dev/null || { echo "readme_figures: $t is missing" >&2; exit 2; }
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$root"

start=$SECONDS
load() { cut -d' ' -f1-3 /proc/loadavg; }
# The last processor of this process's mask, for the pinned runs.
last_cpu=$(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' | tail -1 | sed 's/.*-//')

{
  echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "commit: $(git rev-parse HEAD 2>/dev/null) $(git log -1 --format='(%cd) %s' --date=iso 2>/dev/null | cut -c1-100)"
  echo "changes not committed: $(git status --porcelain --untracked-files=no 2>/dev/null | wc -l)"
  echo "processor: $(lscpu | sed -n 's/^Model name: *//p' | head -1)"
  echo "processors: $(nproc) of this process's mask ($(nproc --all) online); pinned runs on processor $last_cpu"
  echo "memory: $(free -m | awk '/^Mem:/ {print $2 " MB, " $7 " MB available"}')"
  echo "kernel: $(uname -srm)"
  echo "build: $build, $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt"), $(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt") ($("$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")" --version 2>/dev/null | head -1))"
  echo "fixtures: $fixtures"
  echo "load average before: $(load)"
} >"$out/machine.txt"
cat "$out/machine.txt"

failed=()
# run NAME COMMAND...: the command under the cap, its output to NAME.txt.
run() {
  local name=$1
  shift
  local file="$out/$name.txt" t0=$SECONDS
  printf '%-20s ' "$name"
  {
    echo "\$ $*"
    echo "load average before: $(load)"
    echo
  } >"$file"
  prlimit --as="$cap" -- /usr/bin/time -o "$out/.time" -f '%e s wall, %U s user, %S s system, peak resident %M KB' \
    "$@" >>"$file" 2>&1
  local rc=$?
  {
    echo
    echo "exit status $rc; $(cat "$out/.time" 2>/dev/null | tail -1); load average after: $(load)"
  } >>"$file"
  rm -f "$out/.time"
  [ "$rc" = 0 ] || failed+=("$name")
  echo "exit $rc, $((SECONDS - t0)) s"
}

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
"$root/bench/mixed_corpus.sh" "$corpus/corpus.bin" 4 >/dev/null 2>&1 ||
  { echo "readme_figures: bench/mixed_corpus.sh failed" >&2; exit 1; }
echo "corpus: bench/mixed_corpus.sh corpus.bin 4, sha256 $(sha256sum "$corpus/corpus.bin" | cut -c1-16)..." >>"$out/machine.txt"

B=$build/bench
run levels taskset -c "$last_cpu" "$B/bench_main_levels" --threads 1 --slow --cpu-time "$corpus/corpus.bin"
run levels-memory "$B/bench_main_levels" --memory "$corpus/corpus.bin"
run window taskset -c "$last_cpu" "$B/bench_main_levels" --windows default,4096,1024 --rounds 3 --threads 1 --cpu-time \
  "$corpus/corpus.bin"
run deflate-containers "$B/bench_main_deflate" --containers "$fixtures/deflate"
run deflate-sizes "$B/bench_main_deflate" --sizes --png "$fixtures/deflate/png" --parquet tests/parquet/fixtures
run deflate-jar "$B/bench_main_deflate" zip "$fixtures/deflate/zip/large/system-guava.jar"
run deflate-jpeg-zip "$B/bench_main_deflate" --jpeg-zip "$fixtures/deflate/jpeg/bench/photos.zip"
# The three photographs one by one, then together as one row.
mkdir "$corpus/three-baseline-photos"
for f in shipped-Aqua shipped-Wood shipped-the-mouse; do
  ln -s "$fixtures/jpeg/accept/$f.jpg" "$corpus/three-baseline-photos/"
done
run deflate-jpeg "$B/bench_main_deflate" --files "$corpus"/three-baseline-photos/*.jpg "$corpus/three-baseline-photos"
run deflate-producers "$B/bench_main_deflate" --producers "$fixtures/deflate" "$fixtures/reflate" --bench-only
run base "$B/bench_main_base"
run store-memory "$B/bench_main_store" 1 1 /usr/bin/git 0 300
run fuzz-targets bash -c "find tests/fuzz store/tests/fuzz kovrin/tests/fuzz ostvan/tests/fuzz -maxdepth 1 -name 'fuzz_*.cpp' | sort | nl"

{
  echo "load average after: $(load)"
  echo "wall time: $((SECONDS - start)) s"
  [ ${#failed[@]} = 0 ] || echo "failed: ${failed[*]}"
} >>"$out/machine.txt"
tail -3 "$out/machine.txt"
[ ${#failed[@]} = 0 ]
