// The tone-mapping line kernels, instantiated from the one template and
// laid out in their table.
#include "tonemapping/tonemapping_kernel_avx2.h"

namespace tavrix {

static_assert(int(row_rule::nongreen_row) == 0 && int(row_rule::green_row) == 1);

constinit const tone_row_table tone_rows_avx2 = {
    &tone_row_monochrome_avx2,
    {&tone_row_bayer_avx2<row_rule::nongreen_row>, &tone_row_bayer_avx2<row_rule::green_row>},
};

}  // namespace tavrix
