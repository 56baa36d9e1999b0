// SPDX-License-Identifier: MIT
// The tone curve cached in the host's tonemapping_state: when it is
// rebuilt. How each of its 65,537 entries is computed is the builder's,
// in the tone rows table (tone_row_table::build_curve).
#pragma once

#include "tavrix/img_filter.h"
#include "tonemapping/tonemapping.h"

namespace tavrix {

// Rebuilds the curve with `build` unless all four curve parameters equal
// the cached ones, compared in the order intensity, contrast, global_mix,
// global_level. A NaN on either side never compares equal, so NaN
// parameters rebuild on every call. output_gain and output_offset are not
// part of the curve and never cause a rebuild.
//
// The builder fills tone_curve and both coarse tables, then stores the four
// values into the cached fields. The 12 bytes between tone_curve and
// tone_curve_coarse are neither read nor written. It expects the default
// floating-point state (the filter entry sets it): expf and the curve
// depend on rounding mode and denormal handling.
void refresh_tone_curve(tone_curve_builder build, tonemapping_state* state,
                        const tonemapping_params* params);

}  // namespace tavrix
