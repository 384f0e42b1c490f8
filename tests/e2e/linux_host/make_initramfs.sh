#!/usr/bin/env bash
# Builds the guest's initramfs for the Linux-host test:
#   make_initramfs.sh OUT.cpio.gz KERNEL_ROOT KERNEL_VERSION BOARD QBXLOAD INIT [DOS_DIR]
# KERNEL_ROOT is the unpacked kernel package (lib/modules/VERSION inside);
# BOARD and QBXLOAD are static programs. DOS_DIR, when given, holds the DOS
# programs (qbxboot_gp.exe, blink.exe): the guest then runs the board on its
# emulated CPU. The usbip tool comes from the host
# with the libraries it needs; busybox gives the shell and the rest.
set -euo pipefail
out=$1 kroot=$2 kver=$3 board=$4 qbxload=$5 init=$6 dos=${7:-}

die() { echo "make_initramfs: $*" >&2; exit 1; }
[ -x /bin/busybox ] || die "busybox (Debian package busybox-static) is missing"
usbip=$(command -v usbip || echo /usr/sbin/usbip)
[ -x "$usbip" ] || die "the usbip tool (Debian package usbip) is missing"
command -v depmod >/dev/null || die "depmod (Debian package kmod) is missing"
command -v cpio >/dev/null || die "cpio is missing"
moddir=$kroot/lib/modules/$kver
[ -d "$moddir" ] || die "no modules at $moddir"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{bin,sbin,usr/bin,usr/sbin,lib/modules,proc,sys,dev,tmp,etc,var/run,run}

cp /bin/busybox "$work/bin/busybox"
install -m 0755 "$init" "$work/init"
strip -o "$work/bin/qbxboot_gp" "$board"
strip -o "$work/bin/qbxload" "$qbxload"
if [ -n "$dos" ]; then
  mkdir -p "$work/dos"
  cp "$dos/qbxboot_gp.exe" "$dos/blink.exe" "$work/dos/"
fi
cp "$usbip" "$work/usr/sbin/usbip"
# The tool's libraries and loader, at the paths it was linked against.
ldd "$usbip" | awk '/=> \//{print $3} /^\t\/lib/{print $1}' | while read -r lib; do
  mkdir -p "$work$(dirname "$lib")"
  cp -L "$lib" "$work$lib"
done

# Modules in dependency order, from the module list depmod makes.
depmod -b "$kroot" "$kver"
declare -A loaded=()
order=()
add_module() {  # path relative to the module folder
  local m=$1 deps
  [ -n "${loaded[$m]:-}" ] && return
  deps=$(awk -v m="$m:" '$1 == m {for (i = 2; i <= NF; i++) print $i}' "$moddir/modules.dep")
  for d in $deps; do add_module "$d"; done
  loaded[$m]=1
  order+=("$m")
}
for name in usb-common usbcore usbip-core vhci-hcd cdc-acm; do
  path=$(awk -F: -v n="/$name.ko" 'index($1, n) && substr($1, length($1) - length(n) + 1) == n {print $1}' \
    "$moddir/modules.dep" | head -1)
  if [ -z "$path" ]; then  # compressed modules: name.ko.xz / .zst
    path=$(awk -F: -v n="/$name.ko" 'index($1, n ".") {print $1}' "$moddir/modules.dep" | head -1)
  fi
  [ -n "$path" ] || die "module $name not in $moddir/modules.dep"
  add_module "$path"
done
: >"$work/lib/modules/load-order"
for m in "${order[@]}"; do
  base=$(basename "$m")
  case "$base" in
    *.ko.xz) xz -dc "$moddir/$m" >"$work/lib/modules/${base%.xz}"; base=${base%.xz} ;;
    *.ko.zst) zstd -qdc "$moddir/$m" >"$work/lib/modules/${base%.zst}"; base=${base%.zst} ;;
    *.ko.gz) gzip -dc "$moddir/$m" >"$work/lib/modules/${base%.gz}"; base=${base%.gz} ;;
    *) cp "$moddir/$m" "$work/lib/modules/$base" ;;
  esac
  echo "$base" >>"$work/lib/modules/load-order"
done

(cd "$work" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 >"$out"
echo "initramfs: $out ($(du -h "$out" | cut -f1)), modules: $(tr '\n' ' ' <"$work/lib/modules/load-order")"
