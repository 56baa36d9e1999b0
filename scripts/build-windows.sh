#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the module as a Windows x64 DLL with Debian's mingw-w64
# (package g++-mingw-w64-x86-64-posix) into build-windows/:
#   build-windows/tavrix_img_filter_dll_avx2.dll
# Usage: scripts/build-windows.sh [build-dir] [extra cmake options...]
# With -DTAVRIX_BUILD_TESTS=ON it also builds the test programs, which run
# under wine (.ci/steps/windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
shift || true
jobs=${TAVRIX_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCHMARKS=OFF \
  -DTAVRIX_BUILD_TOOLS=OFF -DTAVRIX_BUILD_PYTHON=OFF "$@"
cmake --build "$build" -j "$jobs" --target tavrix_img_filter_dll_avx2
echo "built $build/tavrix_img_filter_dll_avx2.dll"
