#!/usr/bin/env bash
# Installs the packages, builds the server and the tools, imports the sample map (Liechtenstein)
# into build/sample/ (road graph, charger file with synthetic chargers at its fuel stations, spine
# overlay) and runs velor-router-server on it in the foreground on 0.0.0.0:50052 with the example
# vehicle (config/vehicles/zephrun_ev.yaml). Ctrl-C ends it.
#
# The import is skipped while its outputs are newer than the map and the tools. Further options go
# to the server (for example --listen 127.0.0.1:50052 or --compute-node http://127.0.0.1:50051);
# VELOR_ROUTER_* variables work as usual.
# scripts/plan-route.py asks the running server for a plan.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DVELOR_BUILD_TESTS=OFF -DVELOR_BUILD_BENCHMARKS=OFF
fi
cmake --build build --target velor-router-server osm-import spine-overlay-build velor_router_python_proto

map=data/liechtenstein-2013-08-03.osm.pbf
osm_import=build/tools/osm-import/osm-import
overlay_build=build/tools/spine-overlay/build-tool/spine-overlay-build
server=build/router-service/velor-router-server
graph=build/sample/liechtenstein.graph
chargers=build/sample/liechtenstein-chargers.json
overlay=build/sample/liechtenstein-spine_overlay_v1.bin

# stale OUTPUTS... -- INPUTS...: true when an output is missing or older than an input.
stale() {
  local outputs=() o i
  while [ "$1" != "--" ]; do outputs+=("$1"); shift; done
  shift
  for o in "${outputs[@]}"; do
    [ -e "$o" ] || return 0
    for i in "$@"; do
      [ "$i" -nt "$o" ] && return 0
    done
  done
  return 1
}

mkdir -p build/sample
if stale "$graph" "$chargers" -- "$map" "$osm_import"; then
  "$osm_import" "$map" --country LI --output "$graph" --chargers "$chargers" --synthetic-chargers-at-fuel
else
  echo "run.sh: $graph and $chargers are up to date"
fi
# The spine overlay of the sample graph (clusters, skeleton and corridors for long routes).
if stale "$overlay" -- "$graph" "$overlay_build"; then
  "$overlay_build" "$graph" --output "$overlay"
else
  echo "run.sh: $overlay is up to date"
fi

# --listen is left at its default, 0.0.0.0:50052 (or VELOR_ROUTER_LISTEN).
exec "$server" --config-dir config --vehicle-name zephrun_ev \
  --charger-overlay "$chargers" \
  --spine-global-graph "$graph" --spine-overlay "$overlay" \
  "$@"
