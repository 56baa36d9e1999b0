// SPDX-License-Identifier: MIT
// The 128-bit rows of sharpness_denoise_kernels_128.cc built with AVX and FMA, for
// x86-64 processors that have FMA but not AVX2: the same source, the
// hardware fused multiply-add (the same bytes as the software one, both
// correctly rounded) in place of the software form. Table sharpness_denoise_..._fma.
#include "sharpness_denoise/sharpness_denoise_kernels_128.cc"
