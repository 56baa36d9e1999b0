// SPDX-License-Identifier: MIT
// The 72 edge demosaic rows for AVX2: every combination of output format,
// store mode, matrix path, green smoothing and phase, instantiated from the
// one template and laid out in the table the line functions index.
#include "edge_demosaic/edge_demosaic_kernel_avx2.h"

namespace tavrix {

constinit const edge_row_table edge_rows_avx2 = make_edge_rows<edge_kernels_32>();

}  // namespace tavrix
