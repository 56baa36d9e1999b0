// SPDX-License-Identifier: MIT
// The 128-bit rows of matrix_transform_kernels_128.cc built with AVX and FMA, for
// x86-64 processors that have FMA but not AVX2: the same source, the
// hardware fused multiply-add (the same bytes as the software one, both
// correctly rounded) in place of the software form. Table matrix_transform_..._fma.
#include "matrix_transform/matrix_transform_kernels_128.cc"
