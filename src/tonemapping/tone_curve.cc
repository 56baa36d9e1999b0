// SPDX-License-Identifier: MIT
#include "tonemapping/tone_curve.h"

#include "maths/maths.h"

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

curve_terms curve_terms_of(float intensity, float contrast, float global_mix,
                           float global_level) {
  using tone_curve_arithmetic::full_scale, tone_curve_arithmetic::intensity_bound;
  // Clamp to -8..8; a NaN fails both tests and stays NaN.
  const float a = intensity < -intensity_bound  ? -intensity_bound
                  : intensity_bound < intensity ? intensity_bound
                                                : intensity;
  return {maths::expf(-a), (1.0f - global_mix) / full_scale, global_mix * global_level, contrast};
}

}  // namespace tavrix
