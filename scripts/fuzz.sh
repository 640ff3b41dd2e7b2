#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each one over its seed corpus for SECONDS seconds (default 20).
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 600 graph_file
# Seeds are read from fuzz/corpus/<target>/ and never written; inputs that found new coverage go to
# build-fuzz/corpus/<target>/ (kept between runs), crashes, timeouts and leaks to
# build-fuzz/findings/<target>/ (reproduce with: build-fuzz/fuzz/fuzz_<target> <file>).
# Exits non-zero when a target fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(vehicle_yaml charger_json wire_decode graph_file overlay_file request_methods)
fi

build_dir=build-fuzz
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DVELOR_FUZZ=ON \
  -DVELOR_BUILD_TESTS=OFF -DVELOR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build_dir" --target "${targets[@]/#/fuzz_}"

failed=()
for target in "${targets[@]}"; do
  findings="$build_dir/findings/$target"
  work_corpus="$build_dir/corpus/$target"
  mkdir -p "$findings" "$work_corpus"
  echo "== fuzz_$target: ${seconds}s"
  # New inputs land in the first corpus folder: the build tree's, so fuzz/corpus stays as checked in.
  if ASAN_OPTIONS=detect_leaks=1 "$build_dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
       "$work_corpus" "fuzz/corpus/$target" >"$findings/log.txt" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$findings/log.txt" || true
  else
    failed+=("$target")
    tail -n 60 "$findings/log.txt"
    echo "fuzz_$target FAILED; log and input in $findings/"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: every target ran clean (${targets[*]})"
