#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes tavrix-filter's camera raw reader (LibRaw, the Bayer checks and the
# sensor-level pre-pass) for a bounded time, starting from the seed DNGs in
# fuzz/corpus/raw_files. Builds the fuzz project's raw-file target with clang
# in the same folder as .ci/steps/fuzz.sh.
# TAVRIX_FUZZ_SECONDS sets the time (default 60).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-ci-fuzz
jobs=${TAVRIX_JOBS:-$(nproc)}
seconds=${TAVRIX_FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target tavrix_fuzz_raw_files
mkdir -p "$build/corpus/raw_files" "$build/artifacts"
if "$build/tavrix_fuzz_raw_files" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
     -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$build/artifacts/raw_files-" \
     "$build/corpus/raw_files" fuzz/corpus/raw_files > "$build/raw_files.log" 2>&1; then
  echo "raw_files: $(grep -m1 'stat::number_of_executed_units' "$build/raw_files.log" | awk '{print $2}') cases, no fault"
else
  echo "raw_files: FAULT"; tail -n 40 "$build/raw_files.log"; exit 1
fi
