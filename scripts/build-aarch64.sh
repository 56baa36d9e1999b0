#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the portable module for aarch64 with Debian's
# g++-aarch64-linux-gnu into build-aarch64/:
#   build-aarch64/tavrix_img_filter.so
# Usage: scripts/build-aarch64.sh [build-dir] [extra cmake options...]
# With -DTAVRIX_BUILD_TESTS=ON it also builds the test programs (GoogleTest
# from the source Debian ships with libgtest-dev) and cross_build_outputs,
# which run under qemu-aarch64 (.ci/steps/aarch64.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-aarch64}
shift || true
jobs=${TAVRIX_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCHMARKS=OFF \
  -DTAVRIX_BUILD_TOOLS=OFF -DTAVRIX_BUILD_PYTHON=OFF -DTAVRIX_BUILD_GSTREAMER=OFF "$@"
cmake --build "$build" -j "$jobs"
echo "built $build/tavrix_img_filter.so"
