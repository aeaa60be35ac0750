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
g=/sys/kernel/config/usb_gadget/servo
mkdir "$g" || fail "cannot create the gadget"
echo 0x6666 >"$g/idVendor"
echo 0x0003 >"$g/idProduct"
echo 0x0200 >"$g/bcdUSB"
mkdir "$g/strings/0x409"
echo "Ranvelt" >"$g/strings/0x409/manufacturer"
echo "Emulated laser servo board" >"$g/strings/0x409/product"
mkdir "$g/configs/c.1"
echo 100 >"$g/configs/c.1/MaxPower"
mkdir "$g/functions/ffs.servo" || fail "cannot create the FunctionFS function"
ln -s "$g/functions/ffs.servo" "$g/configs/c.1/"

mkdir -p /dev/ffs-servo
mount -t functionfs servo /dev/ffs-servo || fail "cannot mount functionfs"
/board-firmware /dev/ffs-servo /tmp/fw-ready 2>/tmp/fw.log &
wait_for 100 test -e /tmp/fw-ready || fail "firmware did not start"

udc=$(ls /sys/class/udc | head -n 1)
[ -n "$udc" ] || fail "no UDC"
echo "$udc" >"$g/UDC" || fail "cannot bind the gadget to $udc"

board_node() {
  for d in /sys/bus/usb/devices/*; do
    if [ "$(cat "$d/idVendor" 2>/dev/null)" = 6666 ] &&
      [ "$(cat "$d/idProduct" 2>/dev/null)" = 0003 ] &&
      [ "$(cat "$d/bConfigurationValue" 2>/dev/null)" = 1 ]; then
      [ -c "/dev/bus/usb/$(printf %03d "$(cat "$d/busnum")")/$(printf %03d "$(cat "$d/devnum")")" ] &&
        return 0
    fi
  done
  return 1
}
wait_for 100 board_node || fail "the board did not enumerate"

start=$(cut -d' ' -f1 /proc/uptime)
/board-test
status=$?
end=$(cut -d' ' -f1 /proc/uptime)
echo "board-guest: test program exited $status (guest uptime $start s to $end s)"
echo "board-guest: firmware log:"
cat /tmp/fw.log
poweroff -f
