#!/usr/bin/env bash
# Installs the packages, builds everything and imports the sample map (Liechtenstein) into
# build/sample/: the road graph and a charger file with synthetic chargers at its fuel stations.
# (Starts the server on the sample map once the server exists.)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVELOR_BUILD_TESTS=OFF
cmake --build build

mkdir -p build/sample
build/tools/osm-import/osm-import data/liechtenstein-2013-08-03.osm.pbf --country LI \
  --output build/sample/liechtenstein.graph \
  --chargers build/sample/liechtenstein-chargers.json --synthetic-chargers-at-fuel

# The spine overlay of the sample graph (clusters, skeleton and corridors for long routes).
build/tools/spine-overlay/build-tool/spine-overlay-build build/sample/liechtenstein.graph \
  --output build/sample/liechtenstein-spine_overlay_v1.bin
