#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The portable module for aarch64 (NEON, native fused multiply-add), cross
# built with g++-aarch64-linux-gnu (scripts/build-aarch64.sh) and run under
# qemu-aarch64: the suites of the filters as a host gets them (every
# conformance suite), the variant check of the 128-bit rows against the
# per-pixel models, the fused multiply-add and maths tables, then the same
# seeded random calls of every family as through the AVX2 module natively,
# which must give the same listing byte for byte.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-ci
cross=build-ci-aarch64
jobs=${TAVRIX_JOBS:-$(nproc)}
cases=${TAVRIX_CROSS_CASES:-200}
[ -x "$build/tests/cross_build_outputs" ] || scripts/test.sh "$build"
scripts/build-aarch64.sh "$cross" -DTAVRIX_BUILD_TESTS=ON >/dev/null
echo "-- the suites under qemu-aarch64"
ctest --test-dir "$cross" -j "$jobs" --output-on-failure --timeout 1800

echo "-- seeded calls, $cases per family: aarch64 module against the AVX2 module"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tests/cross_build_outputs" "$build/tavrix_img_filter_dll_avx2.so" "$cases" >"$work/avx2.txt"
qemu-aarch64 -L /usr/aarch64-linux-gnu "$cross/tests/cross_build_outputs" \
  "$cross/tavrix_img_filter.so" "$cases" >"$work/aarch64.txt"
if ! cmp -s "$work/avx2.txt" "$work/aarch64.txt"; then
  diff "$work/avx2.txt" "$work/aarch64.txt" | head -n 20
  echo "the aarch64 module differs from the AVX2 module"
  exit 1
fi
echo "aarch64 module: the AVX2 module's bytes ($(wc -l <"$work/avx2.txt") calls)"
