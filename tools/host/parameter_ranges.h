// SPDX-License-Identifier: MIT
// The parameter ranges of parameter_ranges.def as constants named
// <family>_<parameter> (tone_intensity, sharpen_denoise, ...).
#pragma once

namespace tavrix::tool {

struct parameter_range {
  const char* family;
  const char* parameter;
  double min, max;
};

#define TAVRIX_RANGE(family, parameter, lowest, highest) \
  inline constexpr parameter_range family##_##parameter{#family, #parameter, lowest, highest};
#include "host/parameter_ranges.def"
#undef TAVRIX_RANGE

}  // namespace tavrix::tool
