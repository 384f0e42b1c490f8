#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each one.
#
#   scripts/fuzz.sh                  short run: a fixed number of executions each
#   scripts/fuzz.sh --long [S]       each target for S seconds (default 600),
#                                    in QBX_FUZZ_FORKS processes at once (1)
#   scripts/fuzz.sh --coverage       replays the committed corpora (and the
#                                    working corpora of earlier runs) in a
#                                    build with clang's source-based coverage,
#                                    then prints the line coverage of the
#                                    surfaces the fuzzers drive
#   scripts/fuzz.sh ... TARGET...    only these targets
#
# New inputs go to a working corpus in the build folder, seeded from
# tests/fuzz/corpus/<target>; an input that breaks a property fails the
# script and is left in <build>/fuzz-artifacts/ with the fuzzer's log.
# QBX_FUZZ_BUILD names the build folder (QBX_COVERAGE_BUILD that of the
# coverage build); QBX_FUZZ_JOBS the parallel build jobs. QBX_FUZZ_SANITIZE=OFF
# builds the targets without the address and undefined-behaviour sanitizers
# (give it a build folder of its own): the harness's own speed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${QBX_FUZZ_BUILD:-${root}/build-fuzz}"
cov_build="${QBX_COVERAGE_BUILD:-${root}/build-fuzz-coverage}"
jobs="${QBX_FUZZ_JOBS:-$(nproc)}"
forks="${QBX_FUZZ_FORKS:-1}"
sanitize="${QBX_FUZZ_SANITIZE:-ON}"
mode=short
seconds=600
case "${1:-}" in
  --long)
    mode=long
    shift
    if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
      seconds="$1"
      shift
    fi
    ;;
  --coverage)
    mode=coverage
    shift
    ;;
esac
all_targets=(session usbip control replies mz_loader dos_int21 dpmi_int31 gdb_server)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all_targets[@]}")

# Executions of the short run, chosen so that all of them together take
# well under two minutes of CPU time.
declare -A runs=([session]=20000 [usbip]=4000 [control]=20000 [replies]=20000 [mz_loader]=200000 [dos_int21]=10000 [dpmi_int31]=8000 [gdb_server]=20000)
declare -A max_len=([session]=2048 [usbip]=4096 [control]=512 [replies]=4096 [mz_loader]=4096 [dos_int21]=1024 [dpmi_int31]=1024 [gdb_server]=2048)
# The session, USB/IP, INT 21h and INT 31h targets keep one board for the
# whole process (the session target checks the firmware's heap after every
# input itself, the DOS and DPMI targets compare with a fresh board now and then):
# libFuzzer's leak check after an input would only see the board's own
# long-lived objects, at the cost of a heap scan. A leak still shows at
# the end of the run.
declare -A extra=([session]="-detect_leaks=0" [usbip]="-detect_leaks=0" [control]="" [replies]="" [mz_loader]=""
  [dos_int21]="-detect_leaks=0" [dpmi_int31]="-detect_leaks=0" [gdb_server]="")
# Every input ends in well under a second (the emulated CPU runs to a time
# limit of the board's): one that runs a minute is a hang, and a finding
# (-timeout, in every mode, so that a hang fails the short run too).
# The sanitizer keeps the stack of every allocation and free it has seen;
# one board serving millions of sessions or connections reaches its
# allocations through ever new stacks, and with whole stacks the process
# grows by kilobytes an input until the fuzzer's memory limit stops it. Two frames keep it flat
# (the report of a fault still shows the faulting stack whole; replay the
# input with ASAN_OPTIONS= to see where its block came from).
declare -A asan=([session]="malloc_context_size=2" [usbip]="malloc_context_size=2" [control]="" [replies]="" [mz_loader]=""
  [dos_int21]="" [dpmi_int31]="malloc_context_size=2" [gdb_server]="")
# Only the code of the surfaces steers the fuzzers (and is measured): the
# rest of the board would only slow every input down. The templates and the
# board's inline helpers that those files compile in stay out too.
allow="-fsanitize-coverage-allowlist=${root}/tests/fuzz/instrumented.txt"
allow+=" -fsanitize-coverage-ignorelist=${root}/tests/fuzz/uninstrumented.txt"

if [[ "${mode}" == coverage ]]; then
  CC=clang CXX=clang++ cmake -S "${root}" -B "${cov_build}" -DCMAKE_BUILD_TYPE=Debug \
    -DQBX_FUZZ=OFF -DQBX_SANITIZE=OFF -DQBX_BENCHMARKS=OFF \
    "-DCMAKE_C_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
    "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" >/dev/null
  exes=()
  for t in "${targets[@]}"; do exes+=("fuzz_replay_${t}"); done
  cmake --build "${cov_build}" --target "${exes[@]}" -j"${jobs}"
  profiles="${cov_build}/fuzz-profiles"
  rm -rf "${profiles}"
  mkdir -p "${profiles}"
  objects=()
  for t in "${targets[@]}"; do
    exe="${cov_build}/tests/fuzz/fuzz_replay_${t}"
    dirs=("${root}/tests/fuzz/corpus/${t}")
    [[ -d "${build}/fuzz-corpus/${t}" ]] && dirs+=("${build}/fuzz-corpus/${t}")
    n=0
    for d in "${dirs[@]}"; do
      n=$((n + $(find "${d}" -maxdepth 1 -type f | wc -l)))
      LLVM_PROFILE_FILE="${profiles}/${t}-%p.profraw" QBX_FUZZ_CORPUS_DIR="${d}" "${exe}" --gtest_brief=1 >/dev/null
    done
    echo "replayed ${n} inputs of ${t}"
    objects+=(-object "${exe}")
  done
  # Line coverage of the surfaces: the boot loader, the USB device driver,
  # the USB/IP server, the DOS and DPMI stand-ins and the emulated CPU, per
  # target and for all of them together ("-": the target's program
  # has none of that code).
  summary() {  # profile, objects...
    local profile=$1
    shift
    llvm-cov export -summary-only "$@" -instr-profile="${profile}" 2>/dev/null | python3 -c '
import json, sys
root, label = sys.argv[1], sys.argv[2]
areas = [("boot", ["boot/"]), ("lib/usb", ["lib/usb/"]), ("sim/usbip", ["sim/usbip/"]),
         ("sim/dos,dpmi", ["sim/dos/", "sim/dpmi/"]), ("sim/emu", ["sim/emu/"])]
files = json.load(sys.stdin)["data"][0]["files"]
cells = []
for name, prefixes in areas:
    lines = [f["summary"]["lines"] for f in files
             if any(f["filename"].startswith(root + "/" + p) for p in prefixes)]
    count, covered = sum(l["count"] for l in lines), sum(l["covered"] for l in lines)
    cells.append(f"{covered} of {count} ({100 * covered / count:.0f}%)" if count else "-")
print(f"{label:<10}" + "".join(f" {c:<20}" for c in cells))
' "${root}" "${t}"
  }
  printf '%-10s' "lines"
  for a in boot lib/usb sim/usbip sim/dos,dpmi sim/emu; do printf ' %-20s' "${a}"; done
  echo
  for t in "${targets[@]}" all; do
    if [[ ${t} == all ]]; then
      llvm-profdata merge -sparse "${profiles}"/*.profraw -o "${profiles}/all.profdata"
      summary "${profiles}/all.profdata" "${objects[@]:1}"
    else
      llvm-profdata merge -sparse "${profiles}/${t}"-*.profraw -o "${profiles}/${t}.profdata"
      summary "${profiles}/${t}.profdata" "${cov_build}/tests/fuzz/fuzz_replay_${t}"
    fi
  done
  echo
  llvm-cov report "${objects[@]:1}" -instr-profile="${profiles}/all.profdata" \
    "${root}/boot" "${root}/lib/usb" "${root}/sim/usbip" "${root}/sim/dos" "${root}/sim/dpmi" \
    $(ls -d "${root}"/sim/emu 2>/dev/null || true) 2>/dev/null | sed "s|${root}/||"
  echo "per-line report: llvm-cov show ${objects[*]:1} -instr-profile=${profiles}/all.profdata FILE"
  exit 0
fi

CC=clang CXX=clang++ cmake -S "${root}" -B "${build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQBX_FUZZ=ON -DQBX_SANITIZE="${sanitize}" -DQBX_BENCHMARKS=OFF \
  "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link ${allow}" "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link ${allow}" >/dev/null
exes=()
for t in "${targets[@]}"; do exes+=("fuzz_${t}"); done
cmake --build "${build}" --target "${exes[@]}" -j"${jobs}"

status=0
artifacts="${build}/fuzz-artifacts"
mkdir -p "${artifacts}"
for t in "${targets[@]}"; do
  rm -f "${artifacts}/${t}"-* "${artifacts}/${t}.log"
  work="${build}/fuzz-corpus/${t}"
  mkdir -p "${work}"
  # The short run is the same every time (a fixed seed over the committed
  # corpus), so that a build fails or passes on its own merits; the long
  # runs explore (QBX_FUZZ_SEED fixes theirs as well).
  if [[ "${mode}" == long ]]; then
    limit=(-max_total_time="${seconds}")
    [[ -n "${QBX_FUZZ_SEED:-}" ]] && limit+=(-seed="${QBX_FUZZ_SEED}")
    [[ ${forks} -gt 1 ]] && limit+=(-fork="${forks}")
  else
    limit=(-runs="${runs[$t]}" -seed="${QBX_FUZZ_SEED:-1}")
  fi
  echo "=== fuzz ${t} (${limit[*]}) ==="
  log="${artifacts}/${t}.log"
  rc=0
  # Wall, user and system seconds of the fuzzer and every child it forked.
  TIMEFORMAT="%R %U %S"
  # shellcheck disable=SC2086
  { time ASAN_OPTIONS="${ASAN_OPTIONS:-${asan[$t]}}" LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=${root}/tests/fuzz/lsan.supp}" \
    "${build}/tests/fuzz/fuzz_${t}" "${limit[@]}" -max_len="${max_len[$t]}" -timeout=60 ${extra[$t]} -print_final_stats=1 \
    -artifact_prefix="${artifacts}/${t}-" "${work}" "${root}/tests/fuzz/corpus/${t}" >"${log}" 2>&1 || rc=$?; } 2>"${log}.time"
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|fuzz property|==[0-9]+==|SUMMARY|artifact)' "${log}" || true
  # Inputs run: the fuzzer's own count, or in fork mode the last status
  # line's total over all children ("#N: cov: ...").
  inputs=$(grep -E '^stat::number_of_executed_units' "${log}" | awk '{s += $2} END {print s + 0}' || true)
  if [[ ${inputs} -eq 0 ]]; then
    inputs=$(grep -E '^#[0-9]+: ' "${log}" | tail -1 | sed -E 's/^#([0-9]+):.*/\1/' || true)
  fi
  read -r wall user sys <"${log}.time"
  awk -v t="${t}" -v n="${inputs:-0}" -v w="${wall}" -v u="${user}" -v s="${sys}" \
    'BEGIN {c = u + s; printf "fuzz %s: %d inputs in %.0f s (%.0f CPU-s): %.0f a CPU-second\n", t, n, w, c, (c > 0 ? n / c : 0)}'
  if [[ ${rc} -ne 0 ]]; then
    echo "fuzz ${t}: failed (status ${rc}); its log and the failing input are in ${artifacts}" >&2
    status=1
  fi
done
exit "${status}"
