#!/usr/bin/env bash
# Installs the packages and builds everything. (Starts the server on the sample map once the
# server exists.)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVELOR_BUILD_TESTS=OFF
cmake --build build
