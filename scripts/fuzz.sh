#!/usr/bin/env bash
# Builds the calibration file fuzzer with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time from the
# committed seed corpus. Fails on any crash, leak, time-out or broken
# invariant; the reproducer is left in the build directory.
#
#   scripts/fuzz.sh [seconds]        (default 60; build dir: build-fuzz)
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${RANVELT_FUZZ_BUILD_DIR:-$root/build-fuzz}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRANVELT_BUILD_FUZZERS=ON -DRANVELT_BUILD_TESTS=OFF -DRANVELT_BUILD_BENCHMARKS=OFF \
  -DRANVELT_WERROR=ON >/dev/null
cmake --build "$build" --target ranvelt_calibration_fuzz -j4

# New inputs go to a scratch corpus, so the committed seeds stay as they are.
work="$build/fuzz-corpus"
mkdir -p "$work"
cd "$build"
./scan/ranvelt_calibration_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 "$work" "$root/scan/fuzz/corpus"
