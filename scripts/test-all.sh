#!/usr/bin/env bash
# Builds and runs every test: the native build, then the whole suite again
# under AddressSanitizer + UndefinedBehaviorSanitizer, then for i386 (-m32).
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
for preset in default asan m32; do
  echo "=== ${preset} ==="
  cmake --workflow --preset "${preset}"
done
# The fuzz targets, built with clang, each for a fixed number of inputs.
echo "=== fuzz ==="
QBX_FUZZ_BUILD="${PWD}/build-fuzz" scripts/fuzz.sh
