#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The concurrency test under ThreadSanitizer, in its own build.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-ci-tsan
jobs=${TAVRIX_JOBS:-$(nproc)}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRIX_SANITIZE=thread \
  -DTAVRIX_BUILD_BENCHMARKS=OFF -DTAVRIX_BUILD_TOOLS=OFF
cmake --build "$build" -j "$jobs" --target concurrency_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$build/tests/concurrency_test"
