// SPDX-License-Identifier: MIT
// The tone-mapping rows for processors with AVX-512 (F, BW, DQ, VL),
// instantiated from their one template, and the curve builder, laid out in
// their table.
#include "tonemapping/tonemapping_kernel_avx512.h"

namespace tavrix {

static_assert(int(row_rule::nongreen_row) == 0 && int(row_rule::green_row) == 1);

constinit const tone_row_table tone_rows_avx512 = {
    &y16_tone_row_avx512,
    {&bayer16_tone_row_avx512<row_rule::nongreen_row>,
     &bayer16_tone_row_avx512<row_rule::green_row>},
    &build_grey_table_avx512,
    &grey_row_by_table_avx512,
    &build_tone_curve_avx512,
    &pack_grey_table_avx512,
};

}  // namespace tavrix
