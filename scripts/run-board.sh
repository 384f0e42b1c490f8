#!/usr/bin/env bash
# Builds the boot loader's GPIO variant and starts it on the virtual board,
# waiting for an upload: the upload-request input is held on, so the board
# opens its USB serial port and serves a session whether or not a user
# program is on the drive. The pty of that port is printed as
# "usb: /dev/pts/N" and linked as ./board-usb (or $QBX_USB_LINK).
# Extra arguments go to the board (see --help), e.g. --drive DIR.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QBX_BUILD_DIR:-$root/build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! cmake --build "$build" --target qbxboot_gp qbxload -j"$(nproc)" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
exec "$build/bin/qbxboot_gp" --request on --usb-link "${QBX_USB_LINK:-$PWD/board-usb}" "$@"
