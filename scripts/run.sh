#!/usr/bin/env bash
# Installs what Ranvelt needs, builds it and starts the scanner on the virtual
# rig (ranvelt-sim: a virtual camera, scene and servo board, no hardware).
# RANVELT_PROGRAM=ranvelt starts the program for the real camera and board.
#
#   scripts/run.sh [BUILD_DIR]           default BUILD_DIR: build
#
# The program keeps its files (calibration.dat and calibrationMat.dat) in
# the directory it is started from.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
program=${RANVELT_PROGRAM:-ranvelt-sim}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" -j "${RANVELT_JOBS:-4}" --target "$program"
exec "$build/app/$program"
