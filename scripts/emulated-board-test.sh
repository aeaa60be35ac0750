#!/usr/bin/env bash
# Runs the servo link against an emulated USB servo board inside a QEMU guest.
#
#   scripts/emulated-board-test.sh [BUILD_DIR]      (default: build)
#
# Builds the guest's two static programs (the board firmware and the board
# test, which links the servo link's own code and libusb 0.1), fetches the
# Debian kernel package with apt-get download (signed archive, checked by apt;
# cached under BUILD_DIR/emulated-board/cache), builds a busybox initramfs and
# boots it under software emulation. Exits 0 only when the guest reports all
# of its checks passed; any missing piece or a guest that does not finish in
# time is a failure with a message saying which.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
work="$build/emulated-board"
guest_time_limit=300  # s, one guest run (about 10 s is usual)

die() {
  echo "emulated-board: $*" >&2
  exit 1
}

. "$root/scripts/qemu-guest.sh"
# Tools: only through the project's install script.
guest_tools qemu-system-x86_64 busybox cpio

# The two guest programs (a sanitizer build has none: they are static).
guest_build_dir "$build"
cmake --build "$build" --target ranvelt_board_firmware ranvelt_board_test -j4 ||
  die "cannot build the guest programs"
firmware="$build/tests/emulated-board/board-firmware"
test_program="$build/tests/emulated-board/board-test"
[ -x "$firmware" ] && [ -x "$test_program" ] || die "guest programs missing after the build"

# The kernel: the package that linux-image-amd64 depends on.
modules=(usb-common usbcore udc-core dummy_hcd configfs libcomposite usb_f_fs)
guest_kernel "$work/cache" "$work/kernel" "${modules[@]}"

# The initramfs: busybox, the init script, the two programs and the modules
# (decompressed: busybox insmod takes plain .ko files only).
stage="$work/initramfs"
busybox_initramfs "$stage" "$root/tests/emulated-board/init.sh"
install -m 644 "$root/tests/emulated-board/servo-gadget.sh" "$stage/servo-gadget.sh"
install -m 755 "$firmware" "$stage/board-firmware"
install -m 755 "$test_program" "$stage/board-test"
stage_guest_modules "$stage" "${modules[@]}"
(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/initramfs.cpio" ||
  die "cannot build the initramfs"

# One guest run. No network device; the serial console is the only output.
log="$work/guest.log"
echo "emulated-board: booting $(basename "$vmlinuz") under software emulation"
run_guest "$log" "$guest_time_limit" -m 512 -smp 1 \
  -kernel "$vmlinuz" -initrd "$work/initramfs.cpio" \
  -append 'console=ttyS0 panic=-1 quiet'
summary=$(grep -E '^board-test: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1 || true)
[ -n "$summary" ] || die "the guest reported no result (qemu exit $qemu_status, log: $log)"
passed=$(echo "$summary" | sed -E 's/^board-test: ([0-9]+) passed.*/\1/')
failed=$(echo "$summary" | sed -E 's/.* ([0-9]+) failed$/\1/')
echo "emulated-board: guest run took $seconds s: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
