// SPDX-License-Identifier: MIT
// Per-element models of the tone curve and per-pixel model of the
// tone-mapping filter, plain scalar code written from the rules.
#pragma once

#include <cstdint>

#include "tavrix/img_filter.h"

namespace tavrix::test {

// The two approximations of the curve rebuild.
float ref_log2_approx(float y);
float ref_exp2_approx(float z);

// Entry i (1..65536) of the curve.
float ref_tone_curve_entry(int i, float intensity, float contrast, float global_mix,
                           float global_level);

// Same contract as build_tone_curve / refresh_tone_curve: writes the curve,
// the coarse tables and the cached fields, never the 12-byte gap.
void ref_build_tone_curve(tonemapping_state* state, float intensity, float contrast,
                          float global_mix, float global_level);
void ref_refresh_tone_curve(tonemapping_state* state, const tonemapping_params* params);

// New value of pixel v whose curve entry is t; gain and offset are G and O
// (output_gain and output_offset already multiplied by 65535).
uint16_t ref_tone_response(uint16_t v, float t, float gain, float offset);

// Bayer adaptation index of column k of a line (cur, nbr: the input values
// of the line and of its partner line, w >= 8 columns).
uint32_t ref_adaptation_index(const uint8_t* cur, const uint8_t* nbr, int w, int k,
                              bool green_row);

// The whole filter, same signature and contract as tonemapping_filter.
// Works in the caller's floating-point state (tests call it in the default).
void ref_tonemapping_filter(image_buffer* image, const tonemapping_params* params,
                            tonemapping_state* state, uint8_t* scratch, uint64_t scratch_size);

}  // namespace tavrix::test
