#!/usr/bin/env bash
# qbxload's peak memory (maximum resident set size, /usr/bin/time -v) for
# uploads of a few sizes, each to a fresh virtual board in virtual clock
# mode, RUNS times per size; prints min, median and max in KiB.
#
#   tools/qbxload/bench_memory.sh BUILD_DIR [QBXLOAD] [RUNS] [SIZE_MIB ...]
#
# QBXLOAD defaults to BUILD_DIR/bin/qbxload (give another build's to compare).
set -euo pipefail
build=${1:?build folder}
tool=${2:-$build/bin/qbxload}
runs=${3:-3}
shift $(( $# < 3 ? $# : 3 ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(16 64)
board="$build/bin/qbxboot_gp"
work=$(mktemp -d)
trap 'kill $board_pid 2>/dev/null || true; rm -rf "$work"' EXIT
board_pid=

for mib in "${sizes[@]}"; do
  head -c $((mib << 20)) /dev/urandom >"$work/file.bin"
  peaks=()
  for _ in $(seq "$runs"); do
    rm -rf "$work/drive" && mkdir "$work/drive"
    "$board" --drive "$work/drive" --request on --clock virtual --ram $((mib * 2 + 64)) \
      2>"$work/board.err" >/dev/null &
    board_pid=$!
    for _ in $(seq 100); do grep -q '^usb: ' "$work/board.err" && break; sleep 0.1; done
    pty=$(sed -n 's/^usb: //p' "$work/board.err" | head -1)
    /usr/bin/time -v "$tool" --port "$pty" --quiet --timeout 60 put "$work/file.bin" 2>"$work/time.txt"
    wait "$board_pid" || true
    cmp -s "$work/file.bin" "$work/drive/file.bin" || { echo "upload of $mib MiB differs" >&2; exit 1; }
    peaks+=("$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")")
  done
  sorted=($(printf '%s\n' "${peaks[@]}" | sort -n))
  echo "$mib MiB: peak RSS min ${sorted[0]} KiB, median ${sorted[$(( ${#sorted[@]} / 2 ))]} KiB, max ${sorted[-1]} KiB"
done
