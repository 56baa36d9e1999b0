// SPDX-License-Identifier: MIT
#include "reference/tonemapping_ref.h"


#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "image/image.h"
#include "support/model_maths.h"

namespace tavrix::test {
namespace {

float bits_to_float(uint32_t b) { return std::bit_cast<float>(b); }

const float c4 = bits_to_float(0x3D74552F), c3 = bits_to_float(0xBEEE7397),
            c2 = bits_to_float(0x3FBD96DD), c1 = bits_to_float(0xC02153F6),
            c0 = bits_to_float(0x4038D96C);
const float d3 = bits_to_float(0x3D9FCB52), d2 = bits_to_float(0x3E677E26),
            d1 = bits_to_float(0x3F322226), d0 = bits_to_float(0x3F7FFB19);
const float z_upper = bits_to_float(0x43010000);  // 129.0
const float z_lower = bits_to_float(0xC2FDFFFF);  // -126.99999
const float full_scale = bits_to_float(0x477FFF00);
const float normaliser = bits_to_float(0x37800080);

// Round to nearest, ties to even (the tests run in the default rounding mode).
float round_half_even(float x) { return std::nearbyint(x); }

uint16_t load_u16(const uint8_t* p, int i) {
  uint16_t v;
  std::memcpy(&v, p + 2 * i, 2);
  return v;
}
void store_u16(uint8_t* p, int i, uint16_t v) { std::memcpy(p + 2 * i, &v, 2); }

}  // namespace

float ref_log2_approx(float y) {
  const uint32_t bits = std::bit_cast<uint32_t>(y);
  const int e = int((bits >> 23) & 0xFF) - 127;
  const float m = bits_to_float((bits & 0x007FFFFF) | 0x3F800000);
  float q = c4 * m;
  q = q + c3;
  q = q * m;
  q = q + c2;
  q = q * m;
  q = q + c1;
  q = q * m;
  q = q + c0;
  q = q * (m - 1.0f);
  return q + float(e);
}

float ref_exp2_approx(float z) {
  const int n = int(round_half_even(z - 0.5f));
  const float f = z - float(n);
  float p = d3 * f;
  p = p + d2;
  p = p * f;
  p = p + d1;
  p = p * f;
  p = p + d0;
  const float scale = bits_to_float(uint32_t(n + 127) << 23);
  return p * scale;
}

float ref_tone_curve_entry(int i, float intensity, float contrast, float global_mix,
                           float global_level) {
  float a = intensity;
  if (intensity < -8.0f)
    a = -8.0f;
  else if (intensity > 8.0f)
    a = 8.0f;
  const float k = model_expf(-a);
  // Products in the module's operand order: with NaN parameters the
  // payload that reaches the logarithm's bit rule is the first operand's.
  const float off = model_mul(global_mix, global_level);
  const float s = (1.0f - global_mix) / full_scale;
  const float level = model_mul(s, float(i)) + off;
  const float y = model_mul(level, k);
  float z = ref_log2_approx(y) * contrast;
  if (!(z < z_upper)) z = z_upper;
  if (!(z > z_lower)) z = z_lower;
  return ref_exp2_approx(z);
}

namespace {

void build_curve_elements(tonemapping_state* state, float intensity, float contrast,
                          float global_mix, float global_level) {
  float* curve = state->tone_curve;
  for (int i = 1; i <= 65536; ++i)
    curve[i] = ref_tone_curve_entry(i, intensity, contrast, global_mix, global_level);
  curve[0] = curve[1];
  for (int k = 0; k < 256; ++k) state->tone_curve_coarse[k] = curve[256 * k];
  for (int k = 0; k < 256; ++k) state->tone_curve_coarse_255[k] = curve[256 * k] * 255.0f;
  state->cached_intensity = intensity;
  state->cached_global_mix = global_mix;
  state->cached_global_level = global_level;
  state->cached_contrast = contrast;
}

// The curves built last, per thread. One element at a time the build is
// the model's costliest step by far (most of a random tone-mapping case),
// and what it writes depends on the four parameters (by their bits) and
// the floating-point control state alone.
struct built_curve {
  uint32_t key[5];
  tonemapping_state state;
};
constexpr size_t kept_curves = 16;

struct curve_memo {
  std::vector<std::unique_ptr<built_curve>> curves;
  size_t next = 0;  // the slot replaced next, round robin
};

}  // namespace

namespace {

// The caller's floating-point control word (MXCSR or FPCR), part of the
// memo's key: the curve depends on rounding and flushing.
uint32_t floating_point_control() {
#if defined(__x86_64__)
  uint32_t word;
  asm volatile("stmxcsr %0" : "=m"(word));
  return word;
#elif defined(__aarch64__)
  uint64_t word;
  asm volatile("mrs %0, fpcr" : "=r"(word));
  return uint32_t(word);
#else
  return 0;
#endif
}

}  // namespace

void ref_build_tone_curve(tonemapping_state* state, float intensity, float contrast,
                          float global_mix, float global_level) {
  thread_local curve_memo memo;
  const uint32_t key[5] = {std::bit_cast<uint32_t>(intensity), std::bit_cast<uint32_t>(contrast),
                           std::bit_cast<uint32_t>(global_mix), std::bit_cast<uint32_t>(global_level),
                           floating_point_control()};
  built_curve* hit = nullptr;
  for (const auto& c : memo.curves)
    if (std::memcmp(c->key, key, sizeof key) == 0) hit = c.get();
  if (!hit) {
    if (memo.curves.size() < kept_curves) memo.curves.push_back(std::make_unique<built_curve>());
    hit = memo.curves[memo.next].get();
    memo.next = (memo.next + 1) % kept_curves;
    std::memcpy(hit->key, key, sizeof key);
    build_curve_elements(&hit->state, intensity, contrast, global_mix, global_level);
  }
  // Everything the build writes: all but the 12-byte gap.
  constexpr size_t gap = offsetof(tonemapping_state, unused), after = gap + sizeof state->unused;
  std::memcpy(state, &hit->state, gap);
  std::memcpy(reinterpret_cast<uint8_t*>(state) + after,
              reinterpret_cast<const uint8_t*>(&hit->state) + after, sizeof(tonemapping_state) - after);
}

void ref_refresh_tone_curve(tonemapping_state* state, const tonemapping_params* p) {
  const bool same = state->cached_intensity == p->intensity &&
                    state->cached_contrast == p->contrast &&
                    state->cached_global_mix == p->global_mix &&
                    state->cached_global_level == p->global_level;
  if (!same) ref_build_tone_curve(state, p->intensity, p->contrast, p->global_mix, p->global_level);
}

uint16_t ref_tone_response(uint16_t v, float t, float gain, float offset) {
  const float x = float(v) * normaliser;
  const float y = x / (t + x);
  float w = model_fma(y, gain, offset);
  if (!(w > 0.0f)) w = 0.0f;
  w = round_half_even(w);
  if (w > 65535.0f) return 65535;
  return uint16_t(w);
}

uint32_t ref_adaptation_index(const uint8_t* cur, const uint8_t* nbr, int w, int k,
                              bool green_row) {
  // The last eight columns count their positions from w - 8; all others
  // from column 0.
  const int base = k >= w - 8 ? w - 8 : 0;
  const int t = k - base;
  const int o = t | 1;
  int e = t + (t & 1);
  if (k == w - 1) e = t - 1;
  const uint32_t ce = load_u16(cur, base + e), co = load_u16(cur, base + o);
  const uint32_t sum = green_row ? co + ce + load_u16(nbr, base + e)
                                 : ce + co + load_u16(nbr, base + o);
  return (sum * 2730u) >> 13;
}

void ref_tonemapping_filter(image_buffer* image, const tonemapping_params* params,
                            tonemapping_state* state, uint8_t* scratch, uint64_t scratch_size) {
  const int w = image->width, h = image->height;
  if (w < 8 || h < 2) return;
  const uint64_t need = uint64_t(w) * uint64_t(fourcc_bits_per_pixel(image->fourcc)) * 16u;
  if (scratch_size < need) return;
  ref_refresh_tone_curve(state, params);
  const float gain = params->output_gain * 65535.0f, offset = params->output_offset * 65535.0f;

  const uint32_t code = image->fourcc;
  const bool mono = code == fourcc("Y16 ");
  const bool even_nongreen = code == fourcc("BG16") || code == fourcc("RG16");
  const bool even_green = code == fourcc("GB16") || code == fourcc("BA16");
  if (!mono && !even_nongreen && !even_green) return;

  // Every rule reads input values only: work from a copy of the input.
  const size_t row = 2 * size_t(w);
  std::vector<uint8_t> in(row * h);
  for (int r = 0; r < h; ++r)
    std::memcpy(&in[row * r], line_at(image->data, r, image->pitch), row);
  if (!mono) std::memcpy(scratch, &in[row * (h - 2)], row);

  const float* curve = state->tone_curve;
  for (int r = 0; r < h; ++r) {
    const uint8_t* cur = &in[row * r];
    const uint8_t* nbr = &in[row * (r + 1 < h ? r + 1 : h - 2)];
    const bool green_row = (r % 2 == 0) == even_green;
    uint8_t* out = line_at(image->data, r, image->pitch);
    for (int k = 0; k < w; ++k) {
      const uint16_t v = load_u16(cur, k);
      const uint32_t j = mono ? v : ref_adaptation_index(cur, nbr, w, k, green_row);
      store_u16(out, k, ref_tone_response(v, curve[j], gain, offset));
    }
  }
}

}  // namespace tavrix::test
