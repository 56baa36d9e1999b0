// SPDX-License-Identifier: MIT
// The tone curve cached in the host's tonemapping_state: when it is
// rebuilt and how each of its 65,537 entries is computed.
#pragma once

#include "tavrix/img_filter.h"

namespace tavrix {

// Rebuilds the curve unless all four curve parameters equal the cached
// ones, compared in the order intensity, contrast, global_mix,
// global_level. A NaN on either side never compares equal, so NaN
// parameters rebuild on every call. output_gain and output_offset are not
// part of the curve and never cause a rebuild.
void refresh_tone_curve(tonemapping_state* state, const tonemapping_params* params);

// Fills tone_curve and both coarse tables, then stores the four values into
// the cached fields. The 12 bytes between tone_curve and tone_curve_coarse
// are neither read nor written. Expects the default floating-point state
// (the filter entry sets it): expf and the curve depend on rounding mode
// and denormal handling.
void build_tone_curve(tonemapping_state* state, float intensity, float contrast,
                      float global_mix, float global_level);

}  // namespace tavrix
