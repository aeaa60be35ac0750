#!/usr/bin/env bash
# Builds the file reader fuzzers with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time from its
# committed seed corpus (each seed once, then new inputs for the given
# time): the calibration file's decoder and parser, and the camera file
# (camera.yml) reader. Fails on any crash, leak, time-out or
# broken invariant; the reproducer is left in the build directory.
#
#   scripts/fuzz.sh [seconds per fuzzer]   (default 60; build dir: build-fuzz)
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${RANVELT_FUZZ_BUILD_DIR:-$root/build-fuzz}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRANVELT_BUILD_FUZZERS=ON -DRANVELT_BUILD_TESTS=OFF -DRANVELT_BUILD_BENCHMARKS=OFF \
  -DRANVELT_WERROR=ON >/dev/null
cmake --build "$build" --target ranvelt_calibration_fuzz ranvelt_intrinsics_fuzz -j4

# fuzz NAME PROGRAM SEEDS MAX_LEN: every committed seed once (the cases found
# before stay fixed), then new inputs for the given time. New inputs go to a
# scratch corpus, so the committed seeds stay as they are.
fuzz() {
  local work="$build/fuzz-corpus-$1"
  mkdir -p "$work"
  (cd "$build" && "$2" -runs=0 -timeout=10 -rss_limit_mb=2048 "$3")
  (cd "$build" && "$2" -max_total_time="$seconds" -max_len="$4" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "$work" "$3")
}
fuzz calibration "$build/engine/ranvelt_calibration_fuzz" "$root/engine/fuzz/corpus" 4096
fuzz intrinsics "$build/points/ranvelt_intrinsics_fuzz" "$root/points/fuzz/corpus" 16384
