// SPDX-License-Identifier: MIT
// The tone-mapping line kernels, instantiated from the one template, and
// the curve builder, laid out in their table.
#include "tonemapping/tonemapping_kernel_avx2.h"

namespace tavrix {

static_assert(int(row_rule::nongreen_row) == 0 && int(row_rule::green_row) == 1);

constinit const tone_row_table tone_rows_avx2 = {
    &y16_tone_row_avx2,
    {&bayer16_tone_row_avx2<row_rule::nongreen_row>, &bayer16_tone_row_avx2<row_rule::green_row>},
    &build_grey_table_avx2,
    &grey_row_by_table_avx2,
    &build_tone_curve_avx2,
    nullptr,
};

}  // namespace tavrix
