#!/usr/bin/env bash
# Builds and runs every test: the native build, then the whole suite again
# under AddressSanitizer + UndefinedBehaviorSanitizer, then for i386 (-m32),
# then the DOS programs with their image checks.
set -euo pipefail
cd "$(dirname "$0")/.."
# What a fresh machine lacks is installed first (or named, in one line).
scripts/install-deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
log=$(mktemp)
trap 'rm -f "${log}"' EXIT
passed=0
failed=0
broken=()
# Every build runs even when an earlier one fails, so that one run shows
# everything; the script fails at the end if anything did.
for preset in default asan m32 dos; do
  echo "=== ${preset} ==="
  status=0
  cmake --workflow --preset "${preset}" 2>&1 | tee "${log}" || status=$?
  # ctest closes with "N% tests passed, F tests failed out of T".
  summary=$(grep -E 'tests failed out of [0-9]+' "${log}" | tail -n 1 || true)
  if [ -z "${summary}" ]; then
    broken+=("${preset}")  # configure or build failed: no test ran
    continue
  fi
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"${summary}")
  t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"${summary}")
  passed=$((passed + t - f))
  failed=$((failed + f))
  if [ "${status}" -ne 0 ] && [ "${f}" -eq 0 ]; then broken+=("${preset}"); fi
done
# The fuzz targets, built with clang, each for a fixed number of inputs.
echo "=== fuzz ==="
QBX_FUZZ_BUILD="${PWD}/build-fuzz" scripts/fuzz.sh || broken+=("fuzz")
if [ "${#broken[@]}" -gt 0 ]; then
  echo "failed to build or run: ${broken[*]}"
  failed=$((failed + ${#broken[@]}))
fi
echo "tests: ${passed} passed, ${failed} failed"
[ "${failed}" -eq 0 ]
