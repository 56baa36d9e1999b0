#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes tavrix-filter's file readers for a bounded time each: the camera
# raw reader (the TIFF structure check, LibRaw, the Bayer checks and the
# sensor-level pre-pass) from the seed DNGs in fuzz/corpus/raw_files, and
# the picture readers (PNG, PGM/PPM) with the TIFF structure check from
# fuzz/corpus/image_files and the DNGs. The picture readers run under a
# small limit on any one allocation: no file of at most 4 KB may make them
# allocate much. Builds the fuzz project's targets with clang in the same folder as
# .ci/steps/fuzz.sh.
# TAVRIX_FUZZ_SECONDS sets the time per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-ci-fuzz
jobs=${TAVRIX_JOBS:-$(nproc)}
seconds=${TAVRIX_FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target tavrix_fuzz_raw_files tavrix_fuzz_image_files
mkdir -p "$build/artifacts"

# fuzz_target NAME LARGEST-ALLOCATION-MB SEED-DIR... (the sanitizer's
# quarantine keeps the resident size high; the allocation limit is the
# bound that matters)
fuzz_target() {
  local name=$1 limit=$2
  shift 2
  mkdir -p "$build/corpus/$name"
  if "$build/tavrix_fuzz_$name" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
       -rss_limit_mb=4096 -malloc_limit_mb="$limit" -print_final_stats=1 \
       -artifact_prefix="$build/artifacts/$name-" "$build/corpus/$name" "$@" \
       > "$build/$name.log" 2>&1; then
    echo "$name: $(grep -m1 'stat::number_of_executed_units' "$build/$name.log" | awk '{print $2}') cases, no fault"
  else
    echo "$name: FAULT"; tail -n 40 "$build/$name.log"; return 1
  fi
}
fuzz_target raw_files 4096 fuzz/corpus/raw_files &
raw=$!
fuzz_target image_files 256 fuzz/corpus/image_files fuzz/corpus/raw_files &
image=$!
status=0
wait "$raw" || status=1
wait "$image" || status=1
exit "$status"
