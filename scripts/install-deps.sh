#!/usr/bin/env bash
# Installs the Debian packages the project needs and the machine lacks.
#   scripts/install-deps.sh          everything the test command uses
#   scripts/install-deps.sh board    what building and running the board needs
# Then builds the patched CPU library into its cache folder, once
# (scripts/build-unicorn.sh; the build falls back to Debian's without it).
# Installs as root or through sudo; otherwise says in one line what to install.
set -euo pipefail
board=(build-essential g++ cmake pkg-config python3 googletest libgtest-dev libgmock-dev libbenchmark-dev
       libunicorn-dev nasm zlib1g-dev gdb dpkg-dev)
all=("${board[@]}" g++-multilib git clang libclang-rt-14-dev llvm valgrind tshark
     qemu-system-x86 busybox-static cpio usbip kmod xz-utils dosbox
     g++-mingw-w64-x86-64 wine wine64 dpkg-dev lintian help2man)
if [ "${1:-}" = board ]; then wanted=("${board[@]}"); else wanted=("${all[@]}"); fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
root="$(cd "$(dirname "$0")/.." && pwd)"
unicorn() {
  "$root/scripts/build-unicorn.sh" ||
    echo "install-deps: the patched CPU library was not built; the build takes Debian's" >&2
}
if [ ${#missing[@]} -eq 0 ]; then
  unicorn
  exit 0
fi

if [ "$(id -u)" = 0 ]; then
  SUDO=""
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  SUDO=sudo
else
  echo "missing packages; install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; the tests only read files.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
echo "installing: ${missing[*]}" >&2
# Another apt may hold the lock for a while: wait for it.
$SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
unicorn
