#!/usr/bin/env bash
# Runs the unmodified ranvelt on real kernel devices inside a QEMU guest: a
# calibration and a scan with vivid's looped V4L2 device as camera 0 (fed by
# the virtual rig's renderer) and the emulated servo board on dummy_hcd,
# worked through synthesized input on Xvfb; then checks the results on the
# host against the rig's truth.
#
#   scripts/emulated-machine-test.sh [BUILD_DIR [RATE [STAMPS]]]
#       BUILD_DIR  default: build
#       RATE       the camera's timing: 60 (640x480p59.94, vivid's first
#                  CEA timing; the default) or 30 (640x480 at 30 fps)
#       STAMPS     what vivid's timestamps mark: eof (end of frame, its
#                  default; the default here) or soe (start of exposure)
#       FORMAT     the frames: BGR3 (the default), or YUYV: the picture passes
#                  through YUYV 4:2:2 as a webcam's does (the camera still
#                  hands out BGR3: OpenCV picks it whenever it is offered)
#   RANVELT_MACHINE_LAG_JUMP_MS (environment, default 0): once each
#                  program's first sweep has begun, the camera falls behind
#                  by that much more (a loaded machine's camera after the
#                  worker's self-test)
#   RANVELT_MACHINE_WORK (environment): the work directory, by default
#                  BUILD_DIR/emulated-machine (another lets two runs share
#                  a build)
#
# The guest boots Debian's kernel package (fetched and cached as for the
# emulated board, under BUILD_DIR/emulated-board/cache) with a busybox
# initramfs that loads the modules and mounts the host's root read-only over
# virtio-9p: the guest runs the host's own build, Xvfb, openbox, xdotool and
# libraries. The source tree and the build are shared again at their own
# paths (the guest's /tmp and /run are its own, and a checkout there would
# be hidden). Its results go to BUILD_DIR/emulated-machine/results through a
# writable share. Exits 0 only when the guest's steps and the host's
# checks all passed; prints the guest's run time and the figures measured.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
rate=${2:-60}
stamps=${3:-eof}
format=${4:-BGR3}
case "$rate" in 60 | 30) ;; *) echo "emulated-machine: RATE is 60 or 30" >&2; exit 2 ;; esac
case "$stamps" in eof | soe) ;; *) echo "emulated-machine: STAMPS is eof or soe" >&2; exit 2 ;; esac
case "$format" in BGR3 | YUYV) ;; *) echo "emulated-machine: FORMAT is BGR3 or YUYV" >&2; exit 2 ;; esac
case "$root$build" in *[,\ ]*) echo "emulated-machine: the paths may hold no comma or blank" >&2; exit 2 ;; esac
work=${RANVELT_MACHINE_WORK:-$build/emulated-machine}
lag_jump=${RANVELT_MACHINE_LAG_JUMP_MS:-0}
case "$lag_jump" in *[!0-9]* | "") echo "emulated-machine: RANVELT_MACHINE_LAG_JUMP_MS is a whole number of ms" >&2; exit 2 ;; esac
results="$work/results-$rate-$stamps-$format"
guest_time_limit=900  # s, one guest run (about 150 s is usual)
guest_cpus=3
guest_memory=2048     # MiB

die() {
  echo "emulated-machine: $*" >&2
  exit 1
}

. "$root/scripts/qemu-guest.sh"
# Tools: only through the project's install script.
guest_tools qemu-system-x86_64 busybox cpio Xvfb openbox xdotool wmctrl xclip v4l2-ctl import
guest_build_dir "$build"
cmake --build "$build" -j4 --target ranvelt ranvelt_board_firmware ranvelt_rig_feeder \
  ranvelt_latency_probe ranvelt_machine_check || die "cannot build the machine's programs"
for p in app/ranvelt tests/emulated-board/board-firmware tests/emulated-machine/rig-feeder \
  tests/emulated-machine/latency-probe tests/emulated-machine/machine-check; do
  [ -x "$build/$p" ] || die "$build/$p missing after the build"
done

modules=(usb-common usbcore udc-core dummy_hcd configfs libcomposite usb_f_fs
  mc videodev videobuf2-common videobuf2-v4l2 videobuf2-memops videobuf2-vmalloc
  videobuf2-dma-contig v4l2-tpg v4l2-dv-timings rc-core cec vivid
  virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci
  9pnet 9pnet_virtio netfs fscache 9p)
guest_kernel "$build/emulated-board/cache" "$work/kernel" "${modules[@]}"

stage="$work/initramfs"
busybox_initramfs "$stage" "$root/tests/emulated-machine/init.sh"
stage_guest_modules "$stage" "${modules[@]}"
(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/initramfs.cpio" ||
  die "cannot build the initramfs"

rm -rf "$results"
mkdir -p "$results"
log="$work/guest.log"
echo "emulated-machine: booting $(basename "$vmlinuz") under software emulation ($guest_cpus CPUs; camera at $rate fps, $format, timestamps at $stamps)"
run_guest "$log" "$guest_time_limit" -m "$guest_memory" -smp "$guest_cpus" \
  -kernel "$vmlinuz" -initrd "$work/initramfs.cpio" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$root,mount_tag=src,security_model=none,readonly=on,multidevs=remap" \
  -virtfs "local,path=$build,mount_tag=build,security_model=none,readonly=on,multidevs=remap" \
  -virtfs "local,path=$results,mount_tag=results,security_model=none,multidevs=remap" \
  -append "console=ttyS0 panic=-1 quiet ranvelt.src=$root ranvelt.build=$build ranvelt.session=$root/tests/emulated-machine/session.sh ranvelt.args=$root,$build,$rate,$stamps,$format,$lag_jump"
summary=$(grep -E '^machine: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1 || true)
[ -n "$summary" ] || die "the guest reported no result (qemu exit $qemu_status, log: $log)"
passed=$(echo "$summary" | sed -E 's/^machine: ([0-9]+) passed.*/\1/')
failed=$(echo "$summary" | sed -E 's/.* ([0-9]+) failed$/\1/')
echo "emulated-machine: guest run took $seconds s: $passed passed, $failed failed"

check_status=0
"$build/tests/emulated-machine/machine-check" "$results" | tee "$work/check.log" || check_status=$?
echo "emulated-machine: results in $results"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ] && [ "$check_status" -eq 0 ]
