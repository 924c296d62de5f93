#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each one for
# a bounded time over its seed corpus, after replaying every kept regression
# input. Fails on any crash, leak, sanitizer report or broken invariant.
#   tools/fuzz.sh [seconds-per-target]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
tools/install-deps.sh test

dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DVORN_FUZZERS=ON -DBUILD_TESTING=OFF -DVORN_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j2 --target fuzz_handshake fuzz_frames fuzz_origin

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tools/lsan.supp
for target in handshake frames origin; do
  fuzzer=$dir/fuzz/fuzz_$target
  kept=(fuzz/regressions/$target/*)
  if [ -e "${kept[0]}" ]; then
    echo "== fuzz_$target: ${#kept[@]} regression inputs"
    "$fuzzer" "${kept[@]}" >"$dir/fuzz_$target-regressions.log" 2>&1 \
      || { cat "$dir/fuzz_$target-regressions.log"; exit 1; }
  fi
  # New inputs go to a scratch folder so the committed seeds stay small.
  work=$dir/corpus-$target
  mkdir -p "$work"
  echo "== fuzz_$target: ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/crash-$target-" "$work" "fuzz/corpus/$target" \
    >"$dir/fuzz_$target.log" 2>&1 || { tail -n 60 "$dir/fuzz_$target.log"; exit 1; }
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$dir/fuzz_$target.log" | tail -n 2
done
echo "fuzzing: no findings"
