#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The portable module tavrix_img_filter on x86-64 processors without AVX2,
# under qemu-x86_64: Opteron_G5 (AVX and FMA, no AVX2: the 128-bit rows built
# with FMA), Nehalem (no AVX, no FMA: the software fused multiply-add) and
# qemu64 (SSE2 and SSE3 only).
#  - the same seeded random calls of every family through the AVX2 module
#    natively, the portable module natively (its AVX2 rows, or AVX-512 where
#    the processor has them) and the portable module on each emulated
#    processor (128-bit rows), each call checked against the per-pixel
#    model: the listings must be byte for byte the same;
#  - from a build of the portable module alone, on each emulated processor:
#    the variant check of the 128-bit rows against the per-pixel models,
#    the matrix and gradient demosaic suites, every family under a hostile
#    floating-point state and in concurrent strips, the fused multiply-add
#    and maths tables, the getters without the host's AVX2 bit, and the
#    rows each getter hands out on that processor. (The other family
#    suites also call the AVX2 entry points by name.)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-ci
portable=build-ci-portable
jobs=${TAVRIX_JOBS:-$(nproc)}
cases=${TAVRIX_CROSS_CASES:-200}
[ -x "$build/tests/cross_build_outputs" ] || scripts/test.sh "$build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
quiet_tcg() { grep -v "TCG doesn't support" >&2 || true; }

echo "-- seeded calls, $cases per family"
"$build/tests/cross_build_outputs" "$build/tavrix_img_filter_dll_avx2.so" "$cases" >"$work/avx2.txt"
compare() {  # NAME COMMAND...
  local name=$1
  shift
  "$@" >"$work/$name.txt" 2> >(quiet_tcg)
  if ! cmp -s "$work/avx2.txt" "$work/$name.txt"; then
    diff "$work/avx2.txt" "$work/$name.txt" | head -n 20
    echo "$name differs from the AVX2 module"
    exit 1
  fi
  echo "$name: the AVX2 module's bytes"
}
compare portable-native "$build/tests/cross_build_outputs" "$build/tavrix_img_filter.so" "$cases"
cpus=(Opteron_G5 Nehalem qemu64)
for cpu in "${cpus[@]}"; do
  compare "portable-$cpu" qemu-x86_64 -cpu "$cpu" "$build/tests/cross_build_outputs" \
    "$build/tavrix_img_filter.so" "$cases"
done

echo "-- the portable module's suites on emulated processors"
cmake -S . -B "$portable" -DCMAKE_BUILD_TYPE=Release -DTAVRIX_BUILD_AVX2_MODULE=OFF \
  -DTAVRIX_BUILD_BENCHMARKS=OFF -DTAVRIX_BUILD_TOOLS=OFF -DTAVRIX_BUILD_PYTHON=OFF \
  -DTAVRIX_BUILD_GSTREAMER=OFF >/dev/null
suites=(variant_check_test matrix_transform_test gradient_demosaic_conformance_test
        fp_state_test concurrency_test fused_multiply_add_test maths_test baseline_cpu_test
        row_choice_test)
cmake --build "$portable" -j "$jobs" --target "${suites[@]}" >/dev/null
for cpu in "${cpus[@]}"; do
  for t in "${suites[@]}"; do
    args=()
    # The 128-bit rows (those built with FMA where the processor has it)
    # and the per-pixel rows; the AVX2 tables need AVX2.
    [ "$t" = variant_check_test ] && args=(--gtest_filter='*_128_*:*_128fma_*:*pixel*')
    echo "-- qemu-x86_64 -cpu $cpu $t"
    TAVRIX_EXPECT_NO_AVX2=1 qemu-x86_64 -cpu "$cpu" "$portable/tests/$t" --gtest_brief=1 \
      "${args[@]}" 2> >(quiet_tcg)
  done
done
