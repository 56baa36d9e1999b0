// SPDX-License-Identifier: MIT
// The tone curve cached in the host's tonemapping_state: when it is
// rebuilt. How each of its 65,537 entries is computed is the builder's,
// in the tone rows table (tone_row_table::build_curve).
#pragma once

#include <bit>
#include <cstdint>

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

// The curve's arithmetic, the same for every set of rows; the bit patterns
// are the definition.
namespace tone_curve_arithmetic {
inline constexpr float full_scale = 65535.0f;
inline constexpr float intensity_bound = 8.0f;
// log2_approx: polynomial in the mantissa m, 1 <= m < 2.
inline constexpr float log_c4 = std::bit_cast<float>(0x3D74552Fu);  //  0.05965155
inline constexpr float log_c3 = std::bit_cast<float>(0xBEEE7397u);  // -0.46572563
inline constexpr float log_c2 = std::bit_cast<float>(0x3FBD96DDu);  //  1.4811665
inline constexpr float log_c1 = std::bit_cast<float>(0xC02153F6u);  // -2.5207496
inline constexpr float log_c0 = std::bit_cast<float>(0x4038D96Cu);  //  2.8882704
// exp2_approx: bounds of the exponent and polynomial in its fraction.
inline constexpr float exp_upper = std::bit_cast<float>(0x43010000u);  //  129.0
inline constexpr float exp_lower = std::bit_cast<float>(0xC2FDFFFFu);  // -126.99999
inline constexpr float pow_d3 = std::bit_cast<float>(0x3D9FCB52u);     // 0.07802452
inline constexpr float pow_d2 = std::bit_cast<float>(0x3E677E26u);     // 0.22606716
inline constexpr float pow_d1 = std::bit_cast<float>(0x3F322226u);     // 0.69583356
inline constexpr float pow_d0 = std::bit_cast<float>(0x3F7FFB19u);     // 0.9999252
}  // namespace tone_curve_arithmetic

// The per-call constants of the curve: entry i is built from
// level = s * i + off and y = level * k, raised to `contrast`.
struct curve_terms {
  float k, s, off, contrast;
};
curve_terms curve_terms_of(float intensity, float contrast, float global_mix,
                           float global_level);

// What every builder does once its rows have filled entries 1 .. 65536:
// entry 0 (a copy of entry 1), both coarse tables and the cached values.
// Built into each builder's own file (internal linkage, so that no builder
// calls another instruction set's copy), where it runs faster than from
// baseline code.
static inline void finish_tone_curve(tonemapping_state* state, float intensity, float contrast,
                                     float global_mix, float global_level) {
  float* curve = state->tone_curve;
  curve[0] = curve[1];
  for (int k = 0; k < 256; ++k) state->tone_curve_coarse[k] = curve[256 * k];
  for (int k = 0; k < 256; ++k) state->tone_curve_coarse_255[k] = curve[256 * k] * 255.0f;
  state->cached_intensity = intensity;
  state->cached_global_mix = global_mix;
  state->cached_global_level = global_level;
  state->cached_contrast = contrast;
}

}  // namespace tavrix
