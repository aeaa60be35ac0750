# Sourced by the scripts that boot a QEMU guest on Debian's kernel package:
# fetches the package that linux-image-amd64 depends on (apt-get download:
# a signed archive, checked by apt), unpacks its kernel and the modules a
# guest needs, and stages those modules for a busybox initramfs.
#
#   guest_kernel CACHE_DIR KERNEL_DIR MODULE...
#       sets $vmlinuz and $guest_deb; KERNEL_DIR is unpacked again whenever
#       the package or the module list changes.
#   stage_guest_modules STAGE_DIR MODULE...
#       copies the modules, decompressed, into STAGE_DIR/lib/modules and
#       writes their load order to STAGE_DIR/lib/modules/order (modules
#       built into the kernel are left out).
# Both report a failure through the caller's die().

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
