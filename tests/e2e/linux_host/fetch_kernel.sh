#!/usr/bin/env bash
# Fetches Debian's 6.1 kernel image for the Linux-host test into CACHE and
# unpacks it there (it is not installed):
#   fetch_kernel.sh CACHE
# Afterwards CACHE/kernel-version names the version, CACHE/root holds the
# package's files and CACHE/vmlinux the uncompressed kernel (an ELF that
# boots directly, which saves the guest its decompression), or, when that
# cannot be extracted, CACHE/bzImage.
set -euo pipefail
cache=$1
mkdir -p "$cache"
cd "$cache"
die() { echo "fetch_kernel: $*" >&2; exit 1; }

if [ ! -s kernel-version ] || [ ! -d root ]; then
  pkg=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64-unsigned$' | awk '{print $1}' | sort -V | tail -1)
  [ -n "$pkg" ] || pkg=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' | awk '{print $1}' | sort -V | tail -1)
  [ -n "$pkg" ] || die "no linux-image-6.1.0-*-amd64 package is known to apt (run apt-get update)"
  rm -rf root ./*.deb
  apt-get download "$pkg" >/dev/null 2>download.log || { cat download.log >&2; die "cannot download $pkg"; }
  deb=$(ls ./*.deb | head -1)
  dpkg-deb -x "$deb" root
  rm -f "$deb"
  kver=$(ls root/lib/modules | head -1)
  [ -n "$kver" ] || die "$pkg holds no modules"
  echo "$kver" >kernel-version
  rm -f vmlinux bzImage
fi
kver=$(cat kernel-version)
image=root/boot/vmlinuz-$kver
[ -f "$image" ] || die "no $image in the package"

# The kernel's own extract-vmlinux method: find the compressed payload by
# its magic and decompress from there until the data ends.
extract() {
  local magic=$1 cmd=$2 pos
  for pos in $(LC_ALL=C grep -obUaP "$magic" "$image" | cut -d: -f1); do
    tail -c+$((pos + 1)) "$image" | $cmd >vmlinux.tmp 2>/dev/null || true
    if [ -s vmlinux.tmp ] && [ "$(head -c 4 vmlinux.tmp | od -An -tx1 | tr -d ' \n')" = "7f454c46" ]; then
      mv vmlinux.tmp vmlinux
      return 0
    fi
  done
  rm -f vmlinux.tmp
  return 1
}
if [ ! -s vmlinux ] && [ ! -s bzImage ]; then
  extract '\xFD7zXZ\x00' 'xz -dc' || extract '\x28\xB5\x2F\xFD' 'zstd -dc' || extract '\x1F\x8B\x08' 'gzip -dc' ||
    cp "$image" bzImage
fi
echo "kernel $kver: $(ls vmlinux bzImage 2>/dev/null | head -1)"
