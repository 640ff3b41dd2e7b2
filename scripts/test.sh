#!/usr/bin/env bash
# Installs the packages, configures, builds and runs every test.
#   scripts/test.sh              release build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
# With CI set (the CI runner sets CI=true), every fuzz target first runs 20 seconds over its seed
# corpus (scripts/fuzz.sh, its own clang build in build-fuzz/).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
cmake_args=()
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  cmake_args+=(-DVELOR_SANITIZE=ON -DVELOR_BUILD_BENCHMARKS=OFF)
fi

bash scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja "${cmake_args[@]}"
cmake --build "$build_dir"
# Fuzzing first, so that CTest's summary closes the output.
if [ -n "${CI:-}" ]; then
  bash scripts/fuzz.sh 20
fi
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
