#!/bin/sh
# /init of the emulated machine (busybox, in the initramfs): loads the
# modules, mounts the host's root read-only over virtio-9p at /host with
# writable tmpfs places inside it (/tmp, /run), then the source tree and the
# build read-only at their own paths (shares "src" and "build", so that a
# checkout under /tmp is seen as well) and the writable results share, then
# runs the machine's session script from the host's tree in a chroot and
# powers off. The kernel command line names the two paths (ranvelt.src=PATH,
# ranvelt.build=PATH), the session script (ranvelt.session=PATH, a path in
# the host's tree) and its arguments (ranvelt.args=A,B,...).

mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
echo

fail() {
  echo "machine: $*"
  echo "machine: FAILED"
  poweroff -f
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys

for m in $(cat /lib/modules/order); do
  case "$m" in
    # Capture crops and output composes (no scaler): a 640x480 frame loops
    # through a larger timing as well.
    vivid) insmod "/lib/modules/$m.ko" n_devs=1 node_types=0x101 ccs_cap_mode=1 ccs_out_mode=2 ||
      fail "cannot load vivid" ;;
    *) insmod "/lib/modules/$m.ko" || fail "cannot load module $m" ;;
  esac
done

mkdir -p /host
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /host ||
  fail "cannot mount the host's root"
mount -t devtmpfs devtmpfs /host/dev || fail "cannot mount /dev"
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t configfs configfs /host/sys/kernel/config || fail "cannot mount configfs"
mount -t tmpfs -o mode=1777 tmpfs /host/tmp || fail "cannot mount /tmp"
mount -t tmpfs tmpfs /host/run

session=
args=
src=
build=
for word in $(cat /proc/cmdline); do
  case "$word" in
    ranvelt.session=*) session=${word#ranvelt.session=} ;;
    ranvelt.args=*) args=$(echo "${word#ranvelt.args=}" | tr , ' ') ;;
    ranvelt.src=*) src=${word#ranvelt.src=} ;;
    ranvelt.build=*) build=${word#ranvelt.build=} ;;
  esac
done
[ -n "$session" ] || fail "no ranvelt.session= on the kernel command line"
[ -n "$src" ] && [ -n "$build" ] || fail "no ranvelt.src= or ranvelt.build= on the kernel command line"

# The tree and the build over whatever hides them (a checkout under /tmp).
for share in src build; do
  eval "path=\$$share"
  mkdir -p "/host$path" 2>/dev/null
  mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 "$share" "/host$path" ||
    fail "cannot mount the $share share at $path"
done

mkdir -p /host/tmp/out
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 results /host/tmp/out ||
  fail "cannot mount the results share"

# shellcheck disable=SC2086
chroot /host /bin/bash "$session" $args
echo "machine: session exited $?"
sync
umount /host/tmp/out
poweroff -f
