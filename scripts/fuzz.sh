#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each one.
#
#   scripts/fuzz.sh            short run: a fixed number of executions each
#   scripts/fuzz.sh --long [S] each target for S seconds (default 600)
#
# New inputs go to a working corpus in the build folder, seeded from
# tests/fuzz/corpus/<target>; an input that breaks a property fails the
# script and is left in <build>/fuzz-artifacts/ with the fuzzer's log.
# QBX_FUZZ_BUILD names the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${QBX_FUZZ_BUILD:-${root}/build-fuzz}"
mode=short
seconds=600
if [[ "${1:-}" == "--long" ]]; then
  mode=long
  seconds="${2:-600}"
fi

CC=clang CXX=clang++ cmake -S "${root}" -B "${build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQBX_FUZZ=ON -DQBX_SANITIZE=ON -DQBX_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "${build}" --target fuzz_session fuzz_control fuzz_replies -j"$(nproc)"

# Executions of the short run, chosen so that all three take about a minute
# and a half: a session input boots a whole board, a reply input is cheap.
declare -A runs=([session]=500 [control]=5000 [replies]=20000)
declare -A max_len=([session]=4096 [control]=512 [replies]=4096)
status=0
artifacts="${build}/fuzz-artifacts"
rm -rf "${artifacts}"
mkdir -p "${artifacts}"
for t in session control replies; do
  work="${build}/fuzz-corpus/${t}"
  mkdir -p "${work}"
  if [[ "${mode}" == long ]]; then
    limit=(-max_total_time="${seconds}")
  else
    limit=(-runs="${runs[$t]}")
  fi
  echo "=== fuzz ${t} (${limit[*]}) ==="
  log="${artifacts}/${t}.log"
  rc=0
  "${build}/tests/fuzz/fuzz_${t}" "${limit[@]}" -max_len="${max_len[$t]}" -print_final_stats=1 \
    -artifact_prefix="${artifacts}/${t}-" "${work}" "${root}/tests/fuzz/corpus/${t}" >"${log}" 2>&1 || rc=$?
  grep -E '^(Done|stat::number_of_executed_units|fuzz property|==[0-9]+==|SUMMARY|artifact)' "${log}" || true
  if [[ ${rc} -ne 0 ]]; then
    echo "fuzz ${t}: failed (status ${rc}); its log and the failing input are in ${artifacts}" >&2
    status=1
  fi
done
exit "${status}"
