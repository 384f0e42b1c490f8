#!/usr/bin/env bash
# Builds the boot loader's GPIO variant as the DOS program that ships and
# starts it on the virtual board's emulated i386, waiting for an upload: the
# upload-request input is held on, so the board opens its USB serial port
# and serves a session whether or not a user program is on the drive. The
# pty of that port is printed as "usb: /dev/pts/N" and linked as
# ./board-usb (or $QBX_USB_LINK). Extra arguments go to the board (see
# --help), e.g. --drive DIR; --cpu hosted runs the firmware compiled for
# this host instead. The board stays up: when the boot loader's run ends
# (a session with no user program left, a user program that ended) it powers
# on again at the same ./board-usb (--stay-up; --once ends with the first run,
# and the hosted CPU always does). Packages the build lacks are installed
# first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QBX_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh" board
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# Configured again each time: a build folder made before the CPU emulator
# was installed picks it up. A folder configured already keeps its build type.
type=()
[ -f "$build/CMakeCache.txt" ] || type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if ! { cmake -S "$root" -B "$build" "${type[@]}" &&
       cmake --build "$build" --target qbxboot_gp qbxload qbx_dos_programs -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
cpu=(--cpu emulated --image "$build/dos/qbxboot_gp.exe")
stay=(--stay-up)
args=()
prev=""
for a in "$@"; do
  case "$a" in
    --cpu|--image) cpu=() ;;
    --once) stay=(); continue ;;
  esac
  if [ "$prev" = --cpu ] && [ "$a" = hosted ]; then stay=(); fi
  args+=("$a")
  prev="$a"
done
exec "$build/bin/qbxboot_gp" "${cpu[@]}" "${stay[@]}" --request on --usb-link "${QBX_USB_LINK:-$PWD/board-usb}" "${args[@]}"
