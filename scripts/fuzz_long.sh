#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A longer fuzzing run than CI's, every family at once in the background:
# scripts/fuzz_long.sh [minutes per family, default 15] [build dir]
# TAVRIX_FUZZ_FAMILIES="matrix_transform tonemapping" limits the families.
# Each family keeps its corpus in <build>/corpus/<family>; the figures
# (cases run, new coverage, faults) go to <build>/<family>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-15}
build=${2:-build-fuzz}
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j "$(nproc)" > /dev/null
mkdir -p "$build/artifacts"
families=${TAVRIX_FUZZ_FAMILIES:-yuv_to_rgb edge_demosaic matrix_transform tonemapping sharpness_denoise}
for family in $families; do
  mkdir -p "$build/corpus/$family"
  TAVRIX_FUZZ_FAMILY=$family "$build/tavrix_fuzz" -max_total_time=$((minutes * 60)) -max_len=512 \
    -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$family-" "$build/corpus/$family" > "$build/$family.log" 2>&1 &
done
wait || true
for family in $families; do
  runs=$(grep -m1 'stat::number_of_executed_units' "$build/$family.log" | awk '{print $2}')
  if grep -q 'ERROR\|\*\*\*' "$build/$family.log"; then status=FAULT; else status=ok; fi
  echo "$family: ${runs:-?} cases in $minutes min: $status"
done
