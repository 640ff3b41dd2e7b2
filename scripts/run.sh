#!/usr/bin/env bash
# Installs the packages, builds the server and the tools, imports a map into build/sample/ (road
# graph, charger file, spine overlay) and runs velor-router-server on it in the foreground on
# 0.0.0.0:50052 with the example vehicle (config/vehicles/zephrun_ev.yaml). Ctrl-C ends it.
#
#   scripts/run.sh [--map FILE] [--country CC] [--elevation FILE]... [server options]
#   scripts/run.sh --help   (its own options, then the server's; installs and builds nothing)
#
# --map FILE        the OpenStreetMap extract to import and serve (default: the bundled sample,
#                   data/liechtenstein-2013-08-03.osm.pbf, with synthetic chargers at its fuel
#                   stations; another extract brings the charging stations it maps)
# --country CC      the two-letter country code of its roads (default LI for the sample, none for
#                   another map; toll avoidance by country needs it)
# --elevation FILE  a digital elevation model for the import (GeoTIFF, SRTM .hgt; repeatable)
#
# Every other option goes to the server. The server options this script sets by default
# (--config-dir config --vehicle-name zephrun_ev, --charger-overlay, --spine-global-graph and
# --spine-overlay of the imported map) give way to the same option on the command line or to its
# VELOR_ROUTER_* variable, so `--vehicle-name my_car` or `--config-dir DIR` picks a car of your own.
#
# The import is skipped while its outputs are newer than the map, the elevation models and the
# tools and were made with the same options. VELOR_BUILD_DIR names another build folder (default
# build). scripts/plan-route.py and scripts/drive.py talk to the running server.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "run.sh: $1" >&2
  echo "usage: scripts/run.sh [--map FILE] [--country CC] [--elevation FILE]... [server options]" >&2
  exit 2
}

# run.sh's own options, then the server's (from the server of the build, when there is one):
# nothing is installed, built or imported for it.
help() {
  cat <<'TEXT'
usage: scripts/run.sh [--map FILE] [--country CC] [--elevation FILE]... [server options]

Installs the packages, builds the server and the tools, imports a map into build/sample/ (road
graph, charger file, spine overlay) and runs velor-router-server on it in the foreground on
0.0.0.0:50052 with the example vehicle (config/vehicles/zephrun_ev.yaml). Ctrl-C ends it.

run.sh options:
  --map FILE        the OpenStreetMap extract to import and serve (default: the bundled sample,
                    data/liechtenstein-2013-08-03.osm.pbf, with synthetic chargers at its fuel
                    stations; another extract brings the charging stations it maps)
  --country CC      the two-letter country code of its roads (default LI for the sample, none for
                    another map; toll avoidance by country needs it)
  --elevation FILE  a digital elevation model for the import (GeoTIFF, SRTM .hgt; repeatable)
  -h, --help        this help, then the server's options

Every other option goes to the server. The server options this script sets by default
(--config-dir config --vehicle-name zephrun_ev, --charger-overlay, --spine-global-graph and
--spine-overlay of the imported map) give way to the same option on the command line or to its
VELOR_ROUTER_* variable. VELOR_BUILD_DIR names another build folder (default build).

TEXT
  local server=${VELOR_BUILD_DIR:-build}/router-service/velor-router-server
  if [ -x "$server" ]; then
    echo "Server options ($server --help):"
    echo
    exec "$server" --help
  fi
  echo "Server options: $server is not built yet; scripts/run.sh builds it, then"
  echo "$server --help lists them."
  exit 0
}

sample=data/liechtenstein-2013-08-03.osm.pbf
map=$sample
country=
country_given=0
elevation=()
server_args=()
for a in "$@"; do
  case "$a" in
    -h|--help) help ;;
  esac
done
while [ $# -gt 0 ]; do
  case "$1" in
    --map|--country|--elevation)
      [ $# -ge 2 ] || usage "$1 needs a value"
      option=$1 value=$2
      shift 2
      ;;
    --map=*|--country=*|--elevation=*)
      option=${1%%=*} value=${1#*=}
      shift
      ;;
    *)
      server_args+=("$1")
      shift
      continue
      ;;
  esac
  [ -n "$value" ] || usage "$option needs a value"
  case "$option" in
    --map) map=$value ;;
    --country) country=$value country_given=1 ;;
    --elevation) elevation+=("$value") ;;
  esac
done

[ -f "$map" ] || usage "no such map file: $map"
for f in ${elevation[@]+"${elevation[@]}"}; do
  [ -f "$f" ] || usage "no such elevation model: $f"
done

import_options=()
if [ "$map" = "$sample" ]; then
  name=liechtenstein
  [ "$country_given" = 1 ] || country=LI
  import_options+=(--synthetic-chargers-at-fuel)
else
  name=$(basename "$map")
  for suffix in .osm.pbf .osm.bz2 .osm.gz .osm .pbf; do
    name=${name%"$suffix"}
  done
fi
[ -z "$country" ] || import_options+=(--country "$country")
for f in ${elevation[@]+"${elevation[@]}"}; do
  import_options+=(--elevation "$f")
done

build=${VELOR_BUILD_DIR:-build}
bash scripts/install-deps.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DVELOR_BUILD_TESTS=OFF -DVELOR_BUILD_BENCHMARKS=OFF
fi
cmake --build "$build" --target velor-router-server osm-import spine-overlay-build velor_router_python_proto

osm_import=$build/tools/osm-import/osm-import
overlay_build=$build/tools/spine-overlay/build-tool/spine-overlay-build
server=$build/router-service/velor-router-server
graph=$build/sample/$name.graph
chargers=$build/sample/$name-chargers.json
overlay=$build/sample/$name-spine_overlay_v1.bin
stamp=$build/sample/$name.import-options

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

mkdir -p "$build/sample"
options_text="$map ${import_options[*]}"
if [ "$(cat "$stamp" 2>/dev/null)" != "$options_text" ] ||
   stale "$graph" "$chargers" -- "$map" "$osm_import" ${elevation[@]+"${elevation[@]}"}; then
  rm -f "$stamp"
  "$osm_import" "$map" --output "$graph" --chargers "$chargers" "${import_options[@]}"
  echo "$options_text" > "$stamp"
else
  echo "run.sh: $graph and $chargers are up to date"
fi
# The spine overlay of the graph (clusters, skeleton and corridors for long routes).
if stale "$overlay" -- "$graph" "$overlay_build"; then
  "$overlay_build" "$graph" --output "$overlay"
else
  echo "run.sh: $overlay is up to date"
fi

# given OPTION: true when the server gets OPTION from the command line or from its variable.
given() {
  local variable a
  variable=VELOR_ROUTER_$(echo "${1#--}" | tr 'a-z-' 'A-Z_')
  [ -n "${!variable+set}" ] && return 0
  for a in ${server_args[@]+"${server_args[@]}"}; do
    [ "$a" = "$1" ] || [ "${a%%=*}" = "$1" ] && return 0
  done
  return 1
}

defaults=()
given --config-dir || defaults+=(--config-dir config)
given --vehicle-name || defaults+=(--vehicle-name zephrun_ev)
given --charger-overlay || defaults+=(--charger-overlay "$chargers")
given --spine-global-graph || defaults+=(--spine-global-graph "$graph")
given --spine-overlay || defaults+=(--spine-overlay "$overlay")

# --listen is left at its default, 0.0.0.0:50052 (or VELOR_ROUTER_LISTEN).
exec "$server" ${defaults[@]+"${defaults[@]}"} ${server_args[@]+"${server_args[@]}"}
