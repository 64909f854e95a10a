#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build over its own seed corpus, as a
# fuzzing run starts, and reports the slowest seeds: a seed that takes longer
# than libFuzzer's -timeout stops the run while it loads its corpus, so every
# seed must stay well inside it in the coverage build.
#   tests/fuzz/seed_times.sh [BUILD_DIR] [LIMIT_SECONDS]
# BUILD_DIR (default build-fuzz) is a configure with -DZARN_FUZZ=ON whose fuzz_*
# targets are built (targets not built are listed and fail the check). Each
# seed runs once with -timeout=10; the check fails when a target stops or a
# seed takes more than LIMIT_SECONDS (default 5). Prints one line per target
# (its seeds and its slowest), then the ten slowest seeds of all.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-fuzz}
limit=${2:-5}
[ -d "$build" ] || { echo "seed_times: no build directory $build" >&2; exit 2; }
times=$(mktemp)
log=$(mktemp)
trap 'rm -f "$times" "$log"' EXIT

failed=0
for src in "$root"/tests/fuzz/fuzz_*.cpp "$root"/store/tests/fuzz/fuzz_*.cpp "$root"/kovrin/tests/fuzz/fuzz_*.cpp \
           "$root"/ostvan/tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  dir=$(dirname "$src")
  case $dir in
    */store/tests/fuzz) target=fuzz_store_${name#fuzz_} ;;
    */kovrin/tests/fuzz) target=fuzz_kovrin_${name#fuzz_} ;;
    */ostvan/tests/fuzz) target=fuzz_ostvan_${name#fuzz_} ;;
    *) target=$name ;;
  esac
  corpus=$dir/corpus/${name#fuzz_}
  bin=$(find "$build" -type f -name "$target" -perm -u+x | head -1)
  if [ -z "$bin" ]; then
    echo "$target: not built"
    failed=1
    continue
  fi
  seeds=("$corpus"/*)
  # Every seed once, as files: libFuzzer prints the time of each.
  if ! "$bin" -timeout=10 -rss_limit_mb=2048 "${seeds[@]}" >"$log" 2>&1; then
    echo "$target: stopped (see its output below)"
    tail -n 20 "$log"
    failed=1
  fi
  # "MS TARGET/SEED" for each seed libFuzzer ran.
  ran=$(sed -n "s|^Executed $corpus/\(.*\) in \([0-9]*\) ms$|\2 $target/\1|p" "$log")
  [ -z "$ran" ] || echo "$ran" >>"$times"
  slowest=$(echo "$ran" | sort -n | tail -1)
  [ -n "$slowest" ] && slowest="${slowest%% *} ms (${slowest#*/})"
  printf '%-36s %4d seeds, slowest %s\n' "$target" "${#seeds[@]}" "${slowest:-none}"
done
echo "slowest seeds (ms):"
sort -n "$times" | tail -n 10
over=$(awk -v l="$limit" '$1 > l * 1000' "$times")
if [ -n "$over" ]; then
  echo "seeds over $limit s:"
  echo "$over"
  failed=1
fi
exit $failed
