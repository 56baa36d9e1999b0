// SPDX-License-Identifier: MIT
// The gradient demosaic's rows for processors with AVX-512 (F, BW, DQ,
// VL), laid out in the table of the AVX2 rows' shape: the one template on
// the sixteen-float layer.
#include "gradient_demosaic/gradient_demosaic_kernel_avx512.h"

namespace tavrix {

constinit const gradient_demosaic_row_table gradient_demosaic_rows_avx512 =
    make_gradient_rows<floats16>();

}  // namespace tavrix
