#!/usr/bin/env bash
# Builds the boot loader's GPIO variant and starts it on the virtual board,
# waiting for an upload: the upload-request input is held on, so the board
# opens its USB serial port and serves a session whether or not a user
# program is on the drive. The pty of that port is printed as
# "usb: /dev/pts/N"; with the default --usb-link it is also ./board-usb.
# Extra arguments go to the board (see --help), e.g. --drive DIR.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QBX_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target qbxboot_gp qbxload -j"$(nproc)" >/dev/null
exec "$build/bin/qbxboot_gp" --request on --usb-link "${QBX_USB_LINK:-$PWD/board-usb}" "$@"
