#!/bin/sh
# /init of the test guest: brings up an emulated USB servo board (dummy_hcd
# loops a configfs gadget back to the guest's own USB host side), runs the
# board test against it and powers off. Everything it prints reaches the
# serial console; the host reads "board-test: N passed, M failed" from it.

mount -t devtmpfs devtmpfs /dev
# The initramfs has no /dev/console of its own, so the kernel started us
# without a console; take it now.
exec </dev/console >/dev/console 2>&1
echo

fail() {
  echo "board-guest: $*"
  [ -s /tmp/fw.log ] && cat /tmp/fw.log
  echo "board-test: 0 passed, 1 failed"
  poweroff -f
}

# Waits up to $1 tenths of a second for the command in the other arguments.
wait_for() {
  tries=$1
  shift
  while ! "$@" 2>/dev/null; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /tmp
mount -t tmpfs tmpfs /tmp

for m in $(cat /lib/modules/order); do
  insmod "/lib/modules/$m.ko" || fail "cannot load module $m"
done

mount -t configfs configfs /sys/kernel/config || fail "cannot mount configfs"
. /servo-gadget.sh
msg=$(servo_gadget_create) || fail "$msg"
/board-firmware /dev/ffs-servo /tmp/fw-ready 2>/tmp/fw.log &
wait_for 100 test -e /tmp/fw-ready || fail "firmware did not start"
msg=$(servo_gadget_bind) || fail "$msg"
wait_for 100 servo_board_node || fail "the board did not enumerate"

start=$(cut -d' ' -f1 /proc/uptime)
/board-test
status=$?
end=$(cut -d' ' -f1 /proc/uptime)
echo "board-guest: test program exited $status (guest uptime $start s to $end s)"
echo "board-guest: firmware log:"
cat /tmp/fw.log
poweroff -f
