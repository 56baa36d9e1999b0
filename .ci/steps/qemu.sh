#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The export and the getters on an emulated processor without AVX (and so
# without AVX2): the baseline test reaches the module only through dlopen and
# the emulator faults on any AVX instruction.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-ci
[ -x "$build/tests/baseline_cpu_test" ] || scripts/test.sh "$build"
for cpu in Nehalem qemu64; do
  echo "-- qemu-x86_64 -cpu $cpu"
  TAVRIX_EXPECT_NO_AVX2=1 qemu-x86_64 -cpu "$cpu" "$build/tests/baseline_cpu_test" 2> >(grep -v "TCG doesn't support" >&2)
done
