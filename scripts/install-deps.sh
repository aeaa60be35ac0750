#!/usr/bin/env bash
# Installs every Debian package that Ranvelt's build, program, tests and
# benchmarks need. Safe to run again: it only calls apt-get when something
# is missing. Runs as root, or through sudo when started by a user.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libwxgtk3.2-dev libgtk-3-dev
  libplplot-dev plplot-driver-wxwidgets
  libopencv-core-dev libopencv-imgproc-dev libopencv-videoio-dev libopencv-imgcodecs-dev
  libopencv-calib3d-dev
  libusb-dev libyaml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth imagemagick openbox wmctrl xdotool
  libopen3d-dev
  python3 python3-numpy python3-opencv python3-open3d python3-matplotlib
  qemu-system-x86 busybox-static cpio
  xclip v4l-utils
  meshlab
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
