// SPDX-License-Identifier: MIT
// The 128-bit rows of tonemapping_kernels_128.cc built with AVX and FMA, for
// x86-64 processors that have FMA but not AVX2: the same source, the
// hardware fused multiply-add (the same bytes as the software one, both
// correctly rounded) in place of the software form; the
// table is named with the suffix _fma (TAVRIX_V128_TABLE).
#include "tonemapping/tonemapping_kernels_128.cc"
