# The emulated servo board's gadget, for the guests' scripts (POSIX sh:
# busybox in the board test's initramfs, bash in the emulated machine).
# configfs must be mounted at /sys/kernel/config.
#
#   servo_gadget_create    the gadget 6666:0003 with one FunctionFS function,
#                          mounted at /dev/ffs-servo for the firmware
#   servo_gadget_bind      binds it to the first UDC (after the firmware has
#                          written its descriptors)
#   servo_board_node       true once the board has enumerated and its usbfs
#                          node exists
# The first two print what failed and return 1.

servo_gadget=/sys/kernel/config/usb_gadget/servo

servo_gadget_create() {
  g=$servo_gadget
  mkdir "$g" || { echo "cannot create the gadget"; return 1; }
  echo 0x6666 >"$g/idVendor"
  echo 0x0003 >"$g/idProduct"
  echo 0x0200 >"$g/bcdUSB"
  mkdir "$g/strings/0x409"
  echo "Ranvelt" >"$g/strings/0x409/manufacturer"
  echo "Emulated laser servo board" >"$g/strings/0x409/product"
  mkdir "$g/configs/c.1"
  echo 100 >"$g/configs/c.1/MaxPower"
  mkdir "$g/functions/ffs.servo" || { echo "cannot create the FunctionFS function"; return 1; }
  ln -s "$g/functions/ffs.servo" "$g/configs/c.1/"
  mkdir -p /dev/ffs-servo
  mount -t functionfs servo /dev/ffs-servo || { echo "cannot mount functionfs"; return 1; }
}

servo_gadget_bind() {
  udc=$(ls /sys/class/udc | head -n 1)
  [ -n "$udc" ] || { echo "no UDC"; return 1; }
  echo "$udc" >"$servo_gadget/UDC" || { echo "cannot bind the gadget to $udc"; return 1; }
}

servo_board_node() {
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
