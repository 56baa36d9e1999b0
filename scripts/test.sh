#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Quick start, command 2: installs the Debian packages it needs and lacks,
# builds the library, its tools, tests and benchmarks in Release and runs the
# whole test suite. Usage: scripts/test.sh [build-dir] [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
jobs=${TAVRIX_JOBS:-$(nproc 2>/dev/null || echo 2)}
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
install_missing "${test_packages[@]}"
# Tests and benchmarks on, also in a build folder the demo configured
# without them; later options may turn them off again.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRIX_BUILD_TESTS=ON \
  -DTAVRIX_BUILD_BENCHMARKS=ON "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900
