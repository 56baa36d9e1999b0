// SPDX-License-Identifier: MIT
#include "tonemapping/tone_curve.h"

namespace tavrix {

void refresh_tone_curve(tone_curve_builder build, tonemapping_state* state,
                        const tonemapping_params* params) {
  // `!(a == b)` is true for unequal pairs and for any NaN; +0 and -0 are
  // equal and give the same curve.
  if (!(state->cached_intensity == params->intensity) ||
      !(state->cached_contrast == params->contrast) ||
      !(state->cached_global_mix == params->global_mix) ||
      !(state->cached_global_level == params->global_level))
    build(state, params->intensity, params->contrast, params->global_mix, params->global_level);
}

}  // namespace tavrix
