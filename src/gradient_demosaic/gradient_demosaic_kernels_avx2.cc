// SPDX-License-Identifier: MIT
// The gradient demosaic's AVX2 rows laid out in their table: the loads by
// depth and working space, the four stage rows, the output rows by format
// and working space.
#include "gradient_demosaic/gradient_demosaic_kernel_avx2.h"

namespace tavrix {

constinit const gradient_demosaic_row_table gradient_demosaic_rows_avx2 =
    make_gradient_rows<floats8>();

}  // namespace tavrix
