#!/usr/bin/env bash
# Installs what Ranvelt needs, builds it and runs every test, the GUI tests on
# a virtual display (Xvfb). Exits non-zero when anything fails.
#
#   scripts/test.sh [BUILD_DIR]          default BUILD_DIR: build
#
# Settings (environment): RANVELT_CMAKE_ARGS, extra configure arguments
# (-DRANVELT_WERROR=ON, -DRANVELT_SANITIZE=address, ...); RANVELT_CTEST_ARGS,
# extra ctest arguments (-L threads, ...); RANVELT_JOBS, parallel jobs
# (default 4); CC and CXX choose the compiler.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
jobs=${RANVELT_JOBS:-4}
read -r -a cmake_args <<< "${RANVELT_CMAKE_ARGS:-}"
read -r -a ctest_args <<< "${RANVELT_CTEST_ARGS:-}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja "${cmake_args[@]}"
cmake --build "$build" -j "$jobs"

# Sanitizer settings for sanitizer builds (harmless otherwise).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/testing/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/testing/tsan.supp:halt_on_error=1:second_deadlock_stack=1}
# The toolkit's accessibility bus is not wanted on a virtual display.
export NO_AT_BRIDGE=1

xvfb-run -a -s '-screen 0 1280x1024x24' \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" "${ctest_args[@]}"
