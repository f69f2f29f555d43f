#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# from its seed corpus in <component>/fuzz/corpus/<target>/. A crash fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"

scripts/build.sh fuzz
work="build/fuzz/runs"
rm -rf "$work"
mkdir -p "$work"

pids=()
names=()
# Only targets whose source exists: a stale binary of a removed target is not run.
for src in protocol/fuzz/*.cpp agent/fuzz/*.cpp; do
  name="$(basename "$src" .cpp)"
  component="${src%%/*}"
  bin="build/fuzz/$component/fuzz/fuzz_$name"
  [ "$component" = protocol ] && bin="build/fuzz/protocol/fuzz_$name"
  [ -x "$bin" ] || { echo "fuzz target $name was not built"; exit 1; }
  mkdir -p "$work/$name/corpus"
  if [ -d "$component/fuzz/corpus/$name" ]; then
    cp -r "$component/fuzz/corpus/$name/." "$work/$name/corpus/"
  fi
  ( cd "$work/$name" && "../../../../$bin" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -print_final_stats=0 corpus >log.txt 2>&1 ) &
  pids+=("$!")
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok (${seconds}s)"
  else
    echo "fuzz ${names[$i]}: FAILED"
    tail -n 40 "$work/${names[$i]}/log.txt"
    failed=1
  fi
done
echo "fuzz targets run: ${#pids[@]}"
exit "$failed"
