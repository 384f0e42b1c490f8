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
for preset in default asan m32 dos; do
  echo "=== ${preset} ==="
  cmake --workflow --preset "${preset}" 2>&1 | tee "${log}"
  # ctest closes with "N% tests passed, F tests failed out of T".
  summary=$(grep -E 'tests failed out of [0-9]+' "${log}" | tail -n 1)
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"${summary}")
  t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"${summary}")
  passed=$((passed + t - f))
  failed=$((failed + f))
done
# The fuzz targets, built with clang, each for a fixed number of inputs.
echo "=== fuzz ==="
QBX_FUZZ_BUILD="${PWD}/build-fuzz" scripts/fuzz.sh
echo "tests: ${passed} passed, ${failed} failed"
