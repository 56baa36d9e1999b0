// SPDX-License-Identifier: MIT
// Tone-curve state records for the tests: one flush against a guard page
// (or 4 bytes short of it), one in ordinary memory for the model, random
// contents, the field of the first difference, and the table of curve
// parameters from the ordinary to the non-finite.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/guarded_image.h"
#include "support/test_rng.h"
#include "tavrix/img_filter.h"

namespace tavrix::test {
namespace tone_state {

inline constexpr float nan = std::numeric_limits<float>::quiet_NaN();
inline constexpr float inf = std::numeric_limits<float>::infinity();
// A NaN with payload bits: log2_approx sees its mantissa, so a kernel that
// replaced it by the default NaN would build a different curve.
inline const float nan_payload = std::bit_cast<float>(0x7FD2345Bu);
inline const float negative_nan = std::bit_cast<float>(0xFFC00001u);

inline constexpr size_t state_bytes = sizeof(tonemapping_state);


struct curve_params {
  float intensity, contrast, global_mix, global_level;
};

inline std::ostream& operator<<(std::ostream& os, const curve_params& p) {
  return os << "{intensity " << p.intensity << ", contrast " << p.contrast << ", global_mix "
            << p.global_mix << ", global_level " << p.global_level << "}";
}

// Names the field of the first differing byte of two state records.
inline std::string state_difference(const uint8_t* got, const uint8_t* want, size_t n) {
  if (std::memcmp(got, want, n) == 0) return "";
  size_t i = 0;
  while (got[i] == want[i]) ++i;
  std::ostringstream os;
  const auto field_of = [](size_t off) -> std::string {
    if (off < 16) return "cached field at " + std::to_string(off / 4 * 4);
    if (off < offsetof(tonemapping_state, unused))
      return "tone_curve[" + std::to_string((off - 16) / 4) + "]";
    if (off < offsetof(tonemapping_state, tone_curve_coarse)) return "the 12-byte gap";
    if (off < offsetof(tonemapping_state, tone_curve_coarse_255))
      return "tone_curve_coarse[" + std::to_string((off - 262176) / 4) + "]";
    if (off < state_bytes) return "tone_curve_coarse_255[" + std::to_string((off - 263200) / 4) + "]";
    return "beyond the record";
  };
  os << "first difference in " << field_of(i);
  if (i < state_bytes) {
    uint32_t g, w;
    const size_t at = i / 4 * 4;
    std::memcpy(&g, got + at, 4);
    std::memcpy(&w, want + at, 4);
    os << std::hex << ": got bits 0x" << g << ", want 0x" << w;
  }
  return os.str();
}

inline void fill_bytes(uint8_t* p, size_t n, test_rng& rng) {
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(rng.bits32());
}

// A state record flush against a rear guard page; the misaligned one (4 mod
// 32, all the record promises) ends 4 canary bytes before the guard.
class guarded_state {
 public:
  explicit guarded_state(bool misaligned = false)
      : region_(state_bytes + (misaligned ? 4 : 0), true) {}
  tonemapping_state* get() const { return reinterpret_cast<tonemapping_state*>(region_.data()); }
  uint8_t* bytes() const { return region_.data(); }
  size_t size() const { return region_.size(); }
  std::vector<uint8_t> snapshot() const { return {bytes(), bytes() + size()}; }
  void assign(const std::vector<uint8_t>& b) { std::memcpy(bytes(), b.data(), size()); }

 private:
  guarded_region region_;
};

// A state record of the same size in ordinary memory for the model.
struct model_state {
  explicit model_state(const std::vector<uint8_t>& b) : bytes(b) {}
  tonemapping_state* get() { return reinterpret_cast<tonemapping_state*>(bytes.data()); }
  std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> random_state_bytes(test_rng& rng, size_t n = state_bytes) {
  std::vector<uint8_t> b(n);
  fill_bytes(b.data(), n, rng);
  return b;
}

// Curve parameters from the ordinary to the non-finite.
inline const curve_params curve_table[] = {
    {0, 1, 0, 0},               // sigma ~ i / 65535
    {1.5f, 0.7f, 0.3f, 0.2f},   // typical
    {0, 0, 0.3f, 0.5f},         // contrast 0: every entry 0.9999252
    {20, 0.8f, 0.2f, 0.4f},     // clamped to 8
    {-20, 0.8f, 0.2f, 0.4f},    // clamped to -8
    {8, 1.3f, 0.1f, 0.6f},
    {-8, 1.3f, 0.1f, 0.6f},
    {inf, 1, 0, 0},
    {-inf, 1, 0, 0},
    {-0.0f, -0.0f, -0.0f, -0.0f},
    {nan, 1, 0, 0},             // NaN in each field
    {0, nan, 0.2f, 0.5f},
    {0, 1, nan, 0.5f},
    {0, 1, 0.5f, nan},
    {nan_payload, 1, 0, 0},
    {0, 1, nan_payload, 0.5f},
    {0, 1, 0.5f, negative_nan},
    {-8, 40, 0, 0},             // entries overflow to +inf and underflow to 0
    {8, -40, 0, 0},
    {0, 1, 1, 0.25f},           // global_mix 1: the level is global_level alone
    {0, 1, 1, 0},               // level 0: log2_approx of 0, entries 0
    {0, 1, 0, 1e30f},           // global_mix 0 ignores global_level
    {2, 1.5f, -3, 1e30f},       // negative mix, huge level
    {0, 1e30f, 0.5f, 0.5f},     // huge contrast
    {0, -1e30f, 0.5f, 0.5f},
    {0, 1, 1e-30f, 1e-40f},     // denormal level
    {0.5f, 2, 2, -0.5f},        // negative level: the sign bit is ignored
    {0, 1, 1e20f, 1},           // huge s
    {3, 0.25f, 0.9f, -2},
    {-1, 3, 0.5f, 1e-20f},
};

}  // namespace tone_state
}  // namespace tavrix::test
