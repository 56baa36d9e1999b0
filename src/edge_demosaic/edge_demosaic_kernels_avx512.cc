// SPDX-License-Identifier: MIT
// The 72 edge demosaic rows for processors with AVX-512 (F, BW, DQ, VL):
// the one template on the 64-pixel layer, in the table of the AVX2 rows'
// shape; lines too narrow for its block take the AVX2 line, built here.
#include "edge_demosaic/edge_demosaic_kernel_avx512.h"

namespace tavrix {

constinit const edge_row_table edge_rows_avx512 = make_edge_rows<edge_kernels_64>();

}  // namespace tavrix
