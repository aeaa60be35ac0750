# Sourced by the scripts that boot a QEMU guest on Debian's kernel package
# with a busybox initramfs. They define die() first; $root is the source tree.
#
#   guest_tools TOOL...
#       makes sure the tools are there (through scripts/install-deps.sh) and
#       that /bin/busybox is busybox-static's; sets $busybox.
#   guest_build_dir BUILD_DIR
#       configures BUILD_DIR if needed; refuses a sanitizer build (the
#       guests run the plain build).
#   busybox_initramfs STAGE_DIR INIT_SCRIPT
#       a fresh STAGE_DIR with busybox, its applets and INIT_SCRIPT as /init.
#   guest_kernel CACHE_DIR KERNEL_DIR MODULE...
#       fetches the package that linux-image-amd64 depends on (apt-get
#       download: a signed archive, checked by apt), unpacks its kernel and
#       the modules a guest needs;
#       sets $vmlinuz and $guest_deb; KERNEL_DIR is unpacked again whenever
#       the package or the module list changes.
#   stage_guest_modules STAGE_DIR MODULE...
#       copies the modules, decompressed, into STAGE_DIR/lib/modules and
#       writes their load order to STAGE_DIR/lib/modules/order (modules
#       built into the kernel are left out).
#   run_guest LOG TIME_LIMIT QEMU_ARGUMENT...
#       boots qemu-system-x86_64 with the arguments (software emulation, no
#       display, no network), its serial console shown and kept in LOG;
#       sets $seconds (the run's time) and $qemu_status; a guest that does
#       not end within TIME_LIMIT s is a failure.
# All of them report a failure through the caller's die().

guest_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      "$root/scripts/install-deps.sh" || die "scripts/install-deps.sh failed"
      break
    fi
  done
  # The guest's initramfs has no shared libraries.
  busybox=/bin/busybox
  if [ ! -x "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
    die "$busybox is missing or not statically linked (package busybox-static)"
  fi
}

guest_build_dir() {
  if [ ! -f "$1/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$1" >/dev/null || die "cannot configure $1"
  fi
  grep -q '^RANVELT_SANITIZE:STRING=$' "$1/CMakeCache.txt" ||
    die "$1 is a sanitizer build; give a build directory without RANVELT_SANITIZE"
}

busybox_initramfs() {
  local stage=$1 applet
  rm -rf "$stage"
  mkdir -p "$stage"/{bin,dev,proc,sys,tmp,lib/modules}
  cp "$busybox" "$stage/bin/busybox"
  for applet in $("$busybox" --list); do
    [ "$applet" = busybox ] || ln -s busybox "$stage/bin/$applet"
  done
  install -m 755 "$2" "$stage/init"
}

guest_kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2 }' | head -n 1 || true
}

guest_kernel() {
  local cache=$1 kernel_dir=$2
  shift 2
  local as_root=() pkg
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  mkdir -p "$cache"
  pkg=$(guest_kernel_package)
  if [ -z "$pkg" ]; then
    timeout 600 "${as_root[@]}" apt-get update -q || die "apt-get update failed"
    pkg=$(guest_kernel_package)
  fi
  [ -n "$pkg" ] || die "cannot tell which kernel package linux-image-amd64 depends on"

  guest_deb=$(ls "$cache/${pkg}"_*.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$guest_deb" ]; then
    echo "guest kernel: downloading $pkg"
    rm -f "$cache"/linux-image-*.deb
    (cd "$cache" && timeout 600 apt-get download -q "$pkg") ||
      die "apt-get download $pkg failed"
    guest_deb=$(ls "$cache/${pkg}"_*.deb 2>/dev/null | head -n 1 || true)
    [ -n "$guest_deb" ] || die "apt-get download $pkg left no package in $cache"
  fi

  local stamp
  stamp="$(basename "$guest_deb") $*"
  if [ "$(cat "$kernel_dir/.from" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$kernel_dir"
    mkdir -p "$kernel_dir"
    local names=("$@")
    dpkg-deb --fsys-tarfile "$guest_deb" |
      tar -x -C "$kernel_dir" --wildcards --no-anchored \
        'vmlinuz-*' 'modules.builtin' "${names[@]/%/.ko*}" || {
      rm -f "$guest_deb"  # fetched again next time
      die "cannot unpack $guest_deb"
    }
    echo "$stamp" >"$kernel_dir/.from"
  fi
  guest_kernel_dir=$kernel_dir
  vmlinuz=$(find "$kernel_dir" -name 'vmlinuz-*' | head -n 1)
  [ -n "$vmlinuz" ] || die "no vmlinuz in $guest_deb"
}

stage_guest_modules() {
  local stage=$1 m ko
  shift
  mkdir -p "$stage/lib/modules"
  : >"$stage/lib/modules/order"
  for m in "$@"; do
    ko=$(find "$guest_kernel_dir" -name "$m.ko" -o -name "$m.ko.xz" -o -name "$m.ko.zst" | head -n 1)
    case "$ko" in
      *.ko) cp "$ko" "$stage/lib/modules/$m.ko" ;;
      *.ko.xz) xz -dc "$ko" >"$stage/lib/modules/$m.ko" ;;
      *.ko.zst) zstd -qdc "$ko" >"$stage/lib/modules/$m.ko" ;;
      "")
        grep -qs "/$m.ko" "$(find "$guest_kernel_dir" -name modules.builtin | head -n 1)" ||
          die "module $m is neither in $guest_deb nor built in"
        continue
        ;;
    esac
    echo "$m" >>"$stage/lib/modules/order"
  done
}

run_guest() {
  local log=$1 limit=$2 start end
  shift 2
  start=$(date +%s.%N)
  set +e
  timeout --kill-after=10 "$limit" qemu-system-x86_64 \
    -accel tcg -nographic -no-reboot -nic none "$@" </dev/null 2>&1 |
    sed -u -e 's/\r//g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1bc//g' | tee "$log"
  qemu_status=${PIPESTATUS[0]}
  set -e
  end=$(date +%s.%N)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  [ "$qemu_status" -ne 124 ] && [ "$qemu_status" -ne 137 ] ||
    die "the guest did not finish within $limit s (log: $log)"
}
