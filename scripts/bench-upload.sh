#!/usr/bin/env bash
# Upload benchmark, end to end: qbxload -> the board's pty -> USB host model
# -> device controller model -> firmware (lib/, boot/) -> drive folder.
#
#   scripts/bench-upload.sh [--clock virtual|realtime] [--runs N] [--host-zero-packet]
#                           [--cpu CPU[,CPU...]] [--callgrind] [--capture] [SIZE_MIB ...]
#
# --cpu runs the board on each CPU named in turn (hosted, the default;
# emulated, the shipping DOS program on the emulated i386 with every check;
# emulated-fast, the same in its fast mode), each with the same sizes and
# runs, and ends with the body's virtual seconds per wall second of each
# side by side.
#
# For each size (default 1 and 16 MiB) a random file is uploaded as the user
# program to a fresh board; the stored file is compared with the original.
# Printed per size: bytes/s of wall time (qbxload's run) and of the board's
# virtual time (its whole run, from power-on to the start of the user
# program), each also as a fraction of the full-speed bulk limit of
# 19 x 64 bytes per 1 ms frame = 1,216,000 bytes/s. Between two sizes the
# marginal rate (difference of bytes over difference of time) leaves out the
# fixed costs of start-up, enumeration and the end of the session.
#
# The body line of each upload comes from the board's own counters
# (--bus-stats), from the first to the last bulk OUT data packet, so it does
# not depend on how long qbxload takes to open the port: bytes/s of virtual
# time and its fraction of the limit, bulk packets per frame, bulk OUT NAKs
# per frame (all, and those while the CPU was in a handler or masked), ZLPs
# per frame, bulk IN NAKs per frame, and virtual seconds per wall second.
# With --runs N each size is uploaded N times and the body figures are
# summed up as min/median/max. --host-zero-packet gives the host model
# the zero-packet quirk (a ZLP after every write of a multiple of 64).
#
# --callgrind runs the board under valgrind's callgrind for a 64 KiB and a
# 1 MiB upload and counts the instructions executed in lib/ and boot/ code
# (self cost; device models, the platform layer and the host side left
# out), per uploaded byte as the difference of the two runs, with the
# folders and functions that dominate.
#
# --capture has the board write its USB and CAN captures (--capture-usb,
# --capture-can) during each upload, to measure what capturing costs.
#
# QBX_BUILD_DIR chooses the build folder (default ./build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QBX_BUILD_DIR:-$root/build}"
clock=virtual
callgrind=0
capture=0
runs=1
host_opts=()
sizes=()
cpus=(hosted)
while (($#)); do
  case "$1" in
    --clock) clock="$2"; shift 2 ;;
    --callgrind) callgrind=1; shift ;;
    --capture) capture=1; shift ;;
    --runs) runs="$2"; shift 2 ;;
    --cpu) IFS=, read -r -a cpus <<<"$2"; shift 2 ;;
    --host-zero-packet) host_opts+=(--host-zero-packet); shift ;;
    -h|--help) sed -n '2,45p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *[!0-9]*|'') echo "bench-upload: not a size in MiB: $1" >&2; exit 2 ;;
    *) sizes+=("$1"); shift ;;
  esac
done
((${#sizes[@]})) || sizes=(1 16)
for c in "${cpus[@]}"; do
  case "$c" in hosted|emulated|emulated-fast) ;; *) echo "bench-upload: not a CPU: $c" >&2; exit 2 ;; esac
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(qbxboot_gp qbxload)
[[ " ${cpus[*]} " == *" emulated"* ]] && targets+=(qbx_dos_programs)
cmake --build "$build" --target "${targets[@]}" -j"${QBX_JOBS:-$(nproc)}" >/dev/null
board="$build/bin/qbxboot_gp"
tool="$build/bin/qbxload"
limit=1216000

work="$(mktemp -d)"
board_pid=
cleanup() {
  [[ -n "$board_pid" ]] && kill "$board_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }

# upload BYTES [RUNNER...]: one board, one upload. Sets wall, vt.
upload() {
  local bytes="$1"; shift
  local drive="$work/drive" err="$work/board.err" link="$work/usb"
  rm -rf "$drive" "$link"; mkdir -p "$drive"
  # A DOS program whose load module (the 37 bytes of its header and code)
  # only ends with status 0, and random bytes after it that DOS does not
  # load: every CPU stores it and starts it, and the board ends.
  printf '\x4d\x5a\x25\x00\x01\x00\x00\x00\x02\x00\x10\x00\xff\xff\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x1c\x00\x00\x00\x00\x00\x00\x00\xb8\x00\x4c\xcd\x21' \
    >"$work/upload.bin"
  head -c "$((bytes - 37))" /dev/urandom >>"$work/upload.bin"
  local captures=()
  ((capture)) && captures=(--capture-usb "$work/usb.pcap" --capture-can "$work/can.pcap")
  local cpu_opts=()
  [[ "$cpu" != hosted ]] && cpu_opts=(--cpu "$cpu" --image "$build/dos/qbxboot_gp.exe")
  "$@" "$board" --drive "$drive" --request on --clock "$clock" --usb-link "$link" --bus-stats "${host_opts[@]}" \
    "${cpu_opts[@]}" "${captures[@]}" 2>"$err" &
  board_pid=$!
  local t0 t1
  # The tool waits for the board's port, so the board spends no time idle
  # before the session begins.
  t0="$(now)"
  if ! "$tool" --quiet --timeout 600 --wait 600 --port "$link" run "$work/upload.bin"; then
    echo "bench-upload: the upload failed; board said:" >&2
    cat "$err" >&2
    exit 1
  fi
  t1="$(now)"
  wait "$board_pid" || true
  board_pid=
  cmp -s "$work/upload.bin" "$drive/_zembrio.exe" || { echo "bench-upload: stored file differs" >&2; exit 1; }
  vt="$(sed -n 's/^board: virtual-time=//p' "$err" | tail -1)"
  [[ -n "$vt" ]] || { echo "bench-upload: the board reported no virtual time" >&2; cat "$err" >&2; exit 1; }
  wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')"
  stats="$(sed -n 's/^board: bus-stats //p' "$err" | tail -1)"
}

# body_line: the body figures of the last upload, from its bus-stats line.
body_line() {
  awk -v s="$stats" -v l="$limit" 'BEGIN {
    n = split(s, kv, " "); for (i = 1; i <= n; i++) { split(kv[i], p, "="); v[p[1]] = p[2] }
    f = v["frames"] > 0 ? v["frames"] : 1
    rate = v["virtual-s"] > 0 ? v["data-bytes"] / v["virtual-s"] : 0
    printf "  body: %.0f B/s virtual (%.1f%%), %.2f packets/frame, OUT NAKs %.4f/frame (late %.4f), ZLPs %.3f/frame, IN NAKs %.2f/frame, %.2f virtual s per wall s\n",
      rate, 100 * rate / l, v["data-packets"] / f, v["out-naks"] / f, v["out-naks-late"] / f, v["zlps"] / f,
      v["in-naks"] / f, (v["wall-s"] > 0 ? v["virtual-s"] / v["wall-s"] : 0)
  }'
}

echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg); clock mode: $clock$( ((capture)) && echo ', capturing')"
summary=()
for cpu in "${cpus[@]}"; do
if ((${#cpus[@]} > 1)) || [[ "$cpu" != hosted ]]; then echo "CPU: $cpu"; fi
printf '%8s %10s %14s %8s %12s %14s %8s\n' size wall_s wall_B/s of_lim virtual_s virtual_B/s of_lim
prev_bytes=; prev_wall=; prev_vt=
for mib in "${sizes[@]}"; do
  bytes=$((mib * 1048576))
  body_runs=()
  for ((run = 1; run <= runs; run++)); do
    upload "$bytes"
    body_runs+=("$(body_line)")
    if ((runs > 1)); then echo "${body_runs[-1]} (run $run)"; fi
  done
  # The body's virtual seconds per wall second, min/median/max over the runs.
  speed="$(printf '%s\n' "${body_runs[@]}" | awk '{ for (i = 1; i <= NF; i++) if ($(i + 1) == "virtual" && $(i + 2) == "s") v[NR] = $i }
    END { n = NR; for (r = 1; r <= n; r++) { x = v[r] + 0; q = r; while (q > 1 && a[q - 1] > x) { a[q] = a[q - 1]; q-- } a[q] = x }
          printf "%s/%s/%s", a[1], a[int((n + 1) / 2)], a[n] }')"
  summary+=("$(printf '%-14s %5d MiB  %s' "$cpu" "$mib" "$speed")")
  if ((runs > 1)); then
    # min/median/max of every figure of the body lines, in their order.
    printf '%s\n' "${body_runs[@]}" | awk '{
        k = 0; for (i = 1; i <= NF; i++) { x = $i; gsub(/[(),%]|\/frame/, "", x); if (x ~ /^[0-9.]+$/) val[NR, ++k] = x }
        nf = k } END {
        printf "  body over %d runs, min/median/max:", NR
        for (j = 1; j <= nf; j++) {
          # insertion sort: mawk has no asort
          m = NR; for (r = 1; r <= m; r++) { x = val[r, j] + 0; q = r; while (q > 1 && a[q - 1] > x) { a[q] = a[q - 1]; q-- } a[q] = x }
          printf " %s/%s/%s", a[1], a[int((m + 1) / 2)], a[m]
        }
        print "  (rate, %, packets/frame, OUT NAKs, late, ZLPs, IN NAKs, virtual s per wall s)" }'
  fi
  awk -v n="$bytes" -v w="$wall" -v v="$vt" -v l="$limit" -v m="$mib" 'BEGIN {
    printf "%5d MiB %10.3f %14.0f %7.1f%% %12.3f %14.0f %7.1f%%\n", m, w, n / w, 100 * n / w / l, v, n / v, 100 * n / v / l }'
  if [[ -n "$prev_bytes" ]]; then
    awk -v n="$((bytes - prev_bytes))" -v w="$(awk -v a="$prev_wall" -v b="$wall" 'BEGIN{print b-a}')" \
        -v v="$(awk -v a="$prev_vt" -v b="$vt" 'BEGIN{print b-a}')" -v l="$limit" 'BEGIN {
      if (w > 0 && v > 0)
        printf "marginal  %10s %14.0f %7.1f%% %12s %14.0f %7.1f%%\n", "", n / w, 100 * n / w / l, "", n / v, 100 * n / v / l }'
  fi
  if ((runs == 1)); then body_line; fi
  prev_bytes="$bytes"; prev_wall="$wall"; prev_vt="$vt"
done
done
if ((${#cpus[@]} > 1)); then
  echo "body, virtual s per wall s (min/median/max over $runs run(s)):"
  printf '  %s\n' "${summary[@]}"
fi

((callgrind)) || exit 0
command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null ||
  { echo "bench-upload: --callgrind needs valgrind and callgrind_annotate" >&2; exit 2; }

# firmware_cost OUT: self cost of lib/ and boot/ functions, as
# "total" and per-folder / per-function lines in $work/cost.<OUT>.
firmware_cost() {
  callgrind_annotate --inclusive=no --threshold=100 "$work/cg.$1" 2>/dev/null |
    awk -v root="$root/" -v out="$work/cost.$1" '
      # "1,234 (5.67%)  /path/file.cpp:function(args) [binary]"
      $1 ~ /^[0-9,]+$/ && $0 ~ /:/ {
        ir = $1; gsub(",", "", ir)
        loc = $0; sub(/^ *[0-9,]+ *\([^)]*\) */, "", loc); sub(/ \[[^]]*\]$/, "", loc)
        file = loc; sub(/:.*/, "", file); fn = loc; sub(/^[^:]*:/, "", fn)
        gsub(/\(anonymous namespace\)::/, "", fn); sub(/\(.*/, "", fn); gsub(/ /, "_", fn)
        if (index(file, root) == 1) file = substr(file, length(root) + 1)
        # The platform layer (platform/hosted/) counted as well, for the
        # figure with the platform calls the firmware makes charged to it.
        if (file ~ /^platform\//) { platform += ir; next }
        if (file !~ /^(lib|boot)\//) next
        # lib/<module>/... and lib/<module>.h (code inlined from a header,
        # counted where it runs) both belong to lib/<module>.
        n = split(file, part, "/"); folder = part[1]
        if (part[1] == "lib" && n > 2) folder = "lib/" part[2]
        else if (part[1] == "lib" && n == 2) { folder = part[2]; sub(/\.h$/, "", folder); folder = "lib/" folder }
        total += ir; byfolder[folder] += ir; byfn[folder " " fn] += ir
      }
      END {
        print "total", total + 0 > out
        print "platform", platform + 0 > out
        for (f in byfolder) print "folder", f, byfolder[f] > out
        for (f in byfn) print "fn", f, byfn[f] > out
      }'
}

small=$((64 * 1024)); large=$((1024 * 1024))
for bytes in "$small" "$large"; do
  upload "$bytes" valgrind --tool=callgrind --callgrind-out-file="$work/cg.$bytes" --quiet
  firmware_cost "$bytes"
  # Platform calls the firmware made (the board's count of interrupt points).
  calls="$(sed -n 's/.*platform-calls=\([0-9]*\).*/\1/p' <<<"$stats")"
  echo "calls ${calls:-0}" >>"$work/cost.$bytes"
done
awk -v small="$small" -v large="$large" -v fs="$work/cost.$small" -v fl="$work/cost.$large" 'BEGIN {
  while ((getline line < fs) > 0) { split(line, f, " "); if (f[1] == "total") s = f[2]; else if (f[1] == "platform") sp = f[2]; else if (f[1] == "calls") sc = f[2]; else if (f[1] == "folder") sf[f[2]] = f[3]; else sfn[f[2] " " f[3]] = f[4] }
  while ((getline line < fl) > 0) { split(line, f, " "); if (f[1] == "total") l = f[2]; else if (f[1] == "platform") lp = f[2]; else if (f[1] == "calls") lc = f[2]; else if (f[1] == "folder") lf[f[2]] = f[3]; else lfn[f[2] " " f[3]] = f[4] }
  n = large - small
  printf "\nfirmware instructions (lib/, boot/; self cost): %.0f for 64 KiB, %.0f for 1 MiB\n", s, l
  printf "per uploaded byte (difference of the two runs): %.1f\n", (l - s) / n
  printf "platform calls per uploaded byte: %.2f\n", (lc - sc) / n
  printf "per uploaded byte with each platform call counted as one instruction (IN, OUT, CLI, ...): %.1f\n", (l + lc - s - sc) / n
  printf "per uploaded byte with the platform layer'"'"'s own code (platform/) counted: %.1f\n", (l + lp - s - sp) / n
  print "by folder, per byte:"
  for (k in lf) printf "  %-14s %8.2f\n", k, (lf[k] - sf[k]) / n | "sort -k2 -nr"
  close("sort -k2 -nr")
  print "top functions, per byte:"
  for (k in lfn) printf "  %-40s %8.2f\n", k, (lfn[k] - sfn[k]) / n | "sort -k3 -nr | head -12"
  close("sort -k3 -nr | head -12")
}'
