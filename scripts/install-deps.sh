#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the tools and the benchmarks need.
# Idempotent; run as root on Debian 12.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config ccache
  # service stack
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libyaml-cpp-dev libyaml-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  # Unicode case mapping of request texts
  libutf8proc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-grpcio python3-protobuf
  # raw HTTP/2 probes in the end-to-end tests
  python3-h2
  # OpenStreetMap importer
  libosmium2-dev libprotozero-dev libbz2-dev zlib1g-dev libexpat1-dev
  # digital elevation models for the importer (GeoTIFF, SRTM .hgt)
  libgdal-dev
  # libFuzzer targets (scripts/fuzz.sh)
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
