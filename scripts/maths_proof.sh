#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the exhaustive proof of the library's expf, cos and sin
# (tests/maths_proof): all 2^32 float inputs of expf against MPFR, all 2^32
# float hues of the chroma gains against the C library. Needs libmpfr-dev.
# Usage: scripts/maths_proof.sh [threads] [expf|hue|both]   (minutes on 8 cores)
# The full list of inputs where the C library's expf differs from the
# correctly rounded result goes to build-proof/expf_glibc_differences.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build-proof
g++ -std=c++20 -O2 -ffp-contract=off -fno-fast-math -Wall -Wextra -Isrc \
  tests/maths_proof/maths_proof.cc src/maths/exponential.cc src/maths/cos_sin.cc \
  -lmpfr -lgmp -pthread -o build-proof/maths_proof
exec build-proof/maths_proof "${1:-8}" "${2:-both}" build-proof
