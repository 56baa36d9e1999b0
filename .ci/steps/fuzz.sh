#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer target with clang (address and undefined-behaviour
# sanitizers) and fuzzes every family for a bounded time, two at a time,
# starting from the seed corpus in fuzz/corpus/<family> (distilled from
# longer runs).
# TAVRIX_FUZZ_SECONDS sets the time per family (default 60).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-ci-fuzz
jobs=${TAVRIX_JOBS:-$(nproc)}
seconds=${TAVRIX_FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"

fuzz_one() {
  local family=$1 build=$2 seconds=$3
  mkdir -p "$build/corpus/$family" "$build/artifacts" fuzz/corpus/"$family"
  if TAVRIX_FUZZ_FAMILY=$family "$build/tavrix_fuzz" -max_total_time="$seconds" -max_len=512 \
       -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$build/artifacts/$family-" "$build/corpus/$family" fuzz/corpus/"$family" \
       > "$build/$family.log" 2>&1; then
    echo "$family: $(grep -m1 'stat::number_of_executed_units' "$build/$family.log" | awk '{print $2}') cases, no fault"
  else
    echo "$family: FAULT"; tail -n 40 "$build/$family.log"; return 1
  fi
}
export -f fuzz_one
printf '%s\n' yuv_to_rgb edge_demosaic matrix_transform tonemapping sharpness_denoise gradient_demosaic |
  xargs -P 2 -I{} bash -c 'fuzz_one {} "$0" "$1"' "$build" "$seconds"
