#!/usr/bin/env bash
# Compares the port-I/O trace of one upload between the working tree and an
# earlier commit: a change that is meant to leave the board's behaviour alone
# (the simulator made faster, say) must give the same cycles at the same
# virtual instants.
#
#   scripts/compare-port-trace.sh REV [BYTES ...]     (default 65536 and 262144)
#
# Both trees are built (RelWithDebInfo) in folders under build-trace/; the
# upload runs in-process (qbx-port-trace), so it is repeatable to the
# nanosecond. A commit that predates qbx-port-trace gets the program added
# to its copy. On a difference both traces are dumped as text and the first
# lines that differ are shown. Exit status 0 when every size matched.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
(($#)) || { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
rev="$1"; shift
sizes=("$@")
((${#sizes[@]})) || sizes=(65536 262144)
jobs="${QBX_JOBS:-4}"
out="$root/build-trace"
old_src="$out/old-src"

rm -rf "$old_src"; mkdir -p "$old_src"
git -C "$root" archive "$rev" | tar -x -C "$old_src"
if [[ ! -f "$old_src/tests/boot/port_trace_main.cpp" ]]; then
  cp "$root/tests/boot/port_trace_main.cpp" "$old_src/tests/boot/"
  sed -n '/^# One upload with the port-I\/O trace on/,$p' "$root/tests/boot/CMakeLists.txt" >>"$old_src/tests/boot/CMakeLists.txt"
fi

build() {  # SRC BUILD
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQBX_BENCHMARKS=OFF >/dev/null
  cmake --build "$2" --target qbx-port-trace -j"$jobs" >/dev/null
}
build "$old_src" "$out/old"
build "$root" "$out/new"
find_prog() { find "$1" -name qbx-port-trace -type f -perm -u+x | head -1; }
old_prog="$(find_prog "$out/old")"; new_prog="$(find_prog "$out/new")"

status=0
for n in "${sizes[@]}"; do
  a="$("$old_prog" "$n")"; b="$("$new_prog" "$n")"
  echo "$rev: $a"
  echo "tree: $b"
  if [[ "$a" == "$b" ]]; then
    echo "same port-I/O trace for $n bytes"
  else
    echo "port-I/O traces differ for $n bytes; first differences:"
    "$old_prog" "$n" "$out/old.trace" >/dev/null; "$new_prog" "$n" "$out/new.trace" >/dev/null
    diff "$out/old.trace" "$out/new.trace" | head -10 || true
    status=1
  fi
done
exit $status
