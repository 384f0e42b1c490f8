#!/usr/bin/env bash
# Compares the port-I/O trace of one upload between the working tree and an
# earlier commit: a change that is meant to leave the board's behaviour alone
# (the simulator made faster, say) must give the same cycles at the same
# virtual instants.
#
#   scripts/compare-port-trace.sh [--cpu emulated] REV [BYTES ...]
#                                                     (default 65536 and 262144)
#
# With --cpu emulated the upload runs on the emulated board instead (the
# shipping qbxboot_ri.exe under the board's DOS and DPMI host,
# qbx-port-trace-emu) in its default mode, with every check.
#
# Both trees are built (RelWithDebInfo) in folders under build-trace/; the
# upload runs in-process (qbx-port-trace), so it is repeatable to the
# nanosecond. A commit that predates qbx-port-trace gets the program added
# to its copy. On a difference both traces are dumped as text and the first
# lines that differ are shown. Exit status 0 when every size matched.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cpu=hosted
if [[ "${1:-}" == --cpu ]]; then cpu="${2:-}"; shift 2 || true; fi
[[ "$cpu" == hosted || "$cpu" == emulated ]] || { echo "compare-port-trace: --cpu takes hosted or emulated" >&2; exit 2; }
(($#)) || { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
rev="$1"; shift
sizes=("$@")
((${#sizes[@]})) || sizes=(65536 262144)
jobs="${QBX_JOBS:-4}"
out="$root/build-trace"
old_src="$out/old-src"

rm -rf "$old_src"; mkdir -p "$old_src"
git -C "$root" archive "$rev" | tar -x -C "$old_src"
if [[ "$cpu" == emulated && ! -f "$old_src/bench/emu_port_trace.cpp" ]]; then
  cp "$root/bench/emu_port_trace.cpp" "$old_src/bench/"
  sed -n '/^# One upload on the emulated board with the port-I\/O trace on/,$p' "$root/bench/CMakeLists.txt" >>"$old_src/bench/CMakeLists.txt"
fi
if [[ ! -f "$old_src/tests/boot/port_trace_main.cpp" ]]; then
  cp "$root/tests/boot/port_trace_main.cpp" "$old_src/tests/boot/"
  sed -n '/^# One upload with the port-I\/O trace on/,$p' "$root/tests/boot/CMakeLists.txt" >>"$old_src/tests/boot/CMakeLists.txt"
fi

build() {  # SRC BUILD
  if [[ "$cpu" == emulated ]]; then
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$2" --target qbx-port-trace-emu qbx_dos_programs -j"$jobs" >/dev/null
  else
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQBX_BENCHMARKS=OFF >/dev/null
    cmake --build "$2" --target qbx-port-trace -j"$jobs" >/dev/null
  fi
}
build "$old_src" "$out/old"
build "$root" "$out/new"
prog_name=qbx-port-trace
[[ "$cpu" == emulated ]] && prog_name=qbx-port-trace-emu
find_prog() { find "$1" -name "$prog_name" -type f -perm -u+x | head -1; }
old_prog="$(find_prog "$out/old")"; new_prog="$(find_prog "$out/new")"
# The emulated board's programs take the boot loader's image of their tree.
if [[ "$cpu" == emulated ]]; then
  old_image="$out/old/dos/qbxboot_ri.exe"; new_image="$out/new/dos/qbxboot_ri.exe"
  old_run() { "$old_prog" "$old_image" "$@"; }
  new_run() { "$new_prog" "$new_image" "$@"; }
else
  old_run() { "$old_prog" "$@"; }
  new_run() { "$new_prog" "$@"; }
fi

status=0
for n in "${sizes[@]}"; do
  a="$(old_run "$n")"; b="$(new_run "$n")"
  echo "$rev: $a"
  echo "tree: $b"
  if [[ "$a" == "$b" ]]; then
    echo "same port-I/O trace for $n bytes"
  else
    echo "port-I/O traces differ for $n bytes; first differences:"
    old_run "$n" "$out/old.trace" >/dev/null; new_run "$n" "$out/new.trace" >/dev/null
    diff "$out/old.trace" "$out/new.trace" | head -10 || true
    status=1
  fi
done
exit $status
