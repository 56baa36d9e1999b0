// SPDX-License-Identifier: MIT
// Building blocks shared by the random cases of random_cases.cc (records
// in guarded memory) and sparse_cases.cc (records reaching gigabytes).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "support/random_cases.h"
#include "tavrix/img_filter.h"

namespace tavrix::test {

// A format code as its four characters, quoted.
inline std::string code_text(uint32_t c) {
  std::string s(4, ' ');
  std::memcpy(s.data(), &c, 4);
  return '"' + s + '"';
}

// A float as the host passed it: value and bit pattern.
inline std::string float_text(float f) {
  std::ostringstream os;
  os << f << " (0x" << std::hex << std::bit_cast<uint32_t>(f) << ")";
  return os.str();
}

// A colour matrix: identity, plain, within the 16-bit lane range, or any
// i16 values at all.
inline void fill_matrix(case_source& s, color_transform_params& p) {
  const int kind = int(s.below(4));
  for (int i = 0; i < 9; ++i) {
    switch (kind) {
      case 0: p.matrix[i] = int16_t(i % 4 == 0 ? 64 : 0); break;
      case 1: p.matrix[i] = int16_t(s.range(-64, 96)); break;
      case 2: p.matrix[i] = int16_t(s.range(-128, 128)); break;
      default: p.matrix[i] = int16_t(s.bits32()); break;
    }
  }
  p.apply_matrix = s.chance(50) ? 0 : uint8_t(s.range(1, 255));
  p.smooth_green = s.chance(50) ? 0 : uint8_t(s.range(1, 255));
}

// The export the cases go through (random_cases.cc, set by use_export).
extern export_fn case_export;

// The filter the export and the family's getter hand out for these types.
inline void* getter_result(const char* family_getter, const image_type& dst, const image_type& src) {
  auto g = reinterpret_cast<filter_getter>(case_export(family_getter));
  return g ? g(&dst, &src, TAVRIX_CPU_FEATURE_AVX2) : nullptr;
}

// The prefix of a record that the getters read.
inline image_type type_of(const image_buffer& b) { return {b.fourcc, b.width, b.height, b.pitch}; }

}  // namespace tavrix::test
