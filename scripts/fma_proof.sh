#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the proof of the software fused multiply-add of the
# 128-bit rows (tests/fma_proof): every float c for a list of (a, b), every
# float a for a list of b, against the processor's FMA3; random triples
# against MPFR. Needs libmpfr-dev and an x86-64 processor with FMA.
# Usage: scripts/fma_proof.sh [threads] [random-triples] [sample]   (minutes on
# 8 cores; sample n sweeps one block of 2^20 inputs in n)
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build-proof
g++ -std=c++20 -O2 -ffp-contract=off -fno-fast-math -Wall -Wextra -Isrc \
  tests/fma_proof/fma_proof.cc -lmpfr -lgmp -pthread -o build-proof/fma_proof
exec build-proof/fma_proof "${1:-8}" "${2:-100000000}" "${3:-1}"
