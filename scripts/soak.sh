#!/usr/bin/env bash
# Soak run of the virtual board and qbxload (scripts/soak.py): a thousand
# upload sessions of mixed commands and sizes with faults injected at
# random, then the counts of sessions, bytes, faults and failures.
#
#   scripts/soak.sh [--sessions N] [--seed S] [--fault-rate P] [--verbose]
#
# QBX_BUILD_DIR names the build folder (default ./build); the board program
# and qbxload are built there first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QBX_BUILD_DIR:-$root/build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target qbxboot_gp qbxload -j"$(nproc)" >/dev/null
exec python3 "$root/scripts/soak.py" --board "$build/bin/qbxboot_gp" --qbxload "$build/bin/qbxload" "$@"
