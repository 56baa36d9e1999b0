// SPDX-License-Identifier: MIT
// Tone mapping checked as a host uses it: the filter comes from the built
// module through the export and "get_tonemapping_func", and is compared
// byte for byte with a second per-pixel model of the whole call (entry
// checks, curve refresh and rebuild, Bayer partner lines and positions,
// response) kept in this file, written from the rules independently of
// tests/reference/tonemapping_ref.*.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "support/guarded_image.h"
#include "support/model_maths.h"
#include "tavrix/img_filter.h"
#include "support/built_module.h"

namespace tavrix::test {
namespace {

// ---- the second model ----------------------------------------------------

constexpr uint32_t code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
         uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24;
}

float ref2_from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
uint32_t ref2_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Bits per pixel of the few catalogue codes these tests hand the filter.
int ref2_bits_per_pixel(uint32_t c) {
  if (c == code("BA16") || c == code("GB16") || c == code("BG16") || c == code("RG16") ||
      c == code("Y16 "))
    return 16;
  if (c == code("BA81")) return 8;
  if (c == code("RGB4")) return 32;
  if (c == code("YUfp")) return 96;
  return 0;
}

float ref2_log2_approx(float y) {
  const uint32_t b = ref2_bits(y);
  const int e = int((b >> 23) & 0xFFu) - 127;
  const float m = ref2_from_bits((b & 0x7FFFFFu) | 0x3F800000u);
  float q = ref2_from_bits(0x3D74552F) * m;
  q = q + ref2_from_bits(0xBEEE7397);
  q = q * m;
  q = q + ref2_from_bits(0x3FBD96DD);
  q = q * m;
  q = q + ref2_from_bits(0xC02153F6);
  q = q * m;
  q = q + ref2_from_bits(0x4038D96C);
  q = q * (m - 1.0f);
  return q + float(e);
}

float ref2_exp2_approx(float z) {
  const int n = int(std::nearbyint(z - 0.5f));  // default mode: ties to even
  const float f = z - float(n);
  float p = ref2_from_bits(0x3D9FCB52) * f;
  p = p + ref2_from_bits(0x3E677E26);
  p = p * f;
  p = p + ref2_from_bits(0x3F322226);
  p = p * f;
  p = p + ref2_from_bits(0x3F7FFB19);
  const float big_p = ref2_from_bits(uint32_t(n + 127) << 23);
  return p * big_p;
}

void ref2_build(tonemapping_state* st, float intensity, float contrast, float mix, float level) {
  const float a = intensity < -8.0f ? -8.0f : (intensity > 8.0f ? 8.0f : intensity);
  const float k = model_expf(-a);
  const float off = mix * level;
  const float s = (1.0f - mix) / 65535.0f;
  const float hi = ref2_from_bits(0x43010000), lo = ref2_from_bits(0xC2FDFFFF);
  for (int i = 1; i <= 65536; ++i) {
    const float lvl = s * float(i) + off;
    const float y = lvl * k;
    float z = ref2_log2_approx(y) * contrast;
    if (!(z < hi)) z = hi;
    if (!(z > lo)) z = lo;
    st->tone_curve[i] = ref2_exp2_approx(z);
  }
  st->tone_curve[0] = st->tone_curve[1];
  for (int c = 0; c < 256; ++c) st->tone_curve_coarse[c] = st->tone_curve[256 * c];
  for (int c = 0; c < 256; ++c) st->tone_curve_coarse_255[c] = st->tone_curve[256 * c] * 255.0f;
  st->cached_intensity = intensity;
  st->cached_global_mix = mix;
  st->cached_global_level = level;
  st->cached_contrast = contrast;
}

void ref2_refresh(tonemapping_state* st, const tonemapping_params* p) {
  const bool same = st->cached_intensity == p->intensity && st->cached_contrast == p->contrast &&
                    st->cached_global_mix == p->global_mix &&
                    st->cached_global_level == p->global_level;  // NaN compares unequal
  if (!same) ref2_build(st, p->intensity, p->contrast, p->global_mix, p->global_level);
}

uint16_t ref2_response(uint16_t v, float t, float g, float o) {
  const float x = float(v) * ref2_from_bits(0x37800080);
  const float y = x / (t + x);
  float w = model_fma(y, g, o);
  if (!(w > 0.0f)) w = 0.0f;
  w = std::nearbyint(w);
  return uint16_t(w > 65535.0f ? 65535.0f : w);
}

uint16_t ref2_get(const uint8_t* line, int x) {
  uint16_t v;
  std::memcpy(&v, line + 2 * x, 2);
  return v;
}

// Columns e and o whose values make up the sum of column k. The last eight
// columns count their positions from w - 8; the last column takes e from
// its left neighbour.
void ref2_positions(int k, int w, int& e, int& o) {
  const int base = k >= w - 8 ? w - 8 : 0;
  const int t = k - base;
  o = base + (t | 1);
  e = k == w - 1 ? base + t - 1 : base + t + (t & 1);
}

void ref2_filter(image_buffer* img, const tonemapping_params* p, tonemapping_state* st,
                 uint8_t* scratch, uint64_t scratch_size) {
  const int w = img->width, h = img->height;
  if (w < 4 || h < 2) return;
  if (w < 8) return;  // below the filter's domain: returns at once
  const int32_t need =
      int32_t(uint32_t(w) * uint32_t(ref2_bits_per_pixel(img->fourcc)) * 16u);
  if (scratch_size < uint64_t(int64_t(need))) return;
  ref2_refresh(st, p);
  const float g = p->output_gain * 65535.0f, o = p->output_offset * 65535.0f;
  auto line = [&](int r) { return img->data + int32_t(uint32_t(r) * uint32_t(img->pitch)); };
  const uint32_t c = img->fourcc;
  if (c == code("Y16 ")) {
    for (int r = 0; r < h; ++r)
      for (int k = 0; k < w; ++k) {
        const uint16_t v = ref2_get(line(r), k);
        const uint16_t out = ref2_response(v, st->tone_curve[v], g, o);
        std::memcpy(line(r) + 2 * k, &out, 2);
      }
    return;
  }
  bool even_nongreen;
  if (c == code("BG16") || c == code("RG16"))
    even_nongreen = true;
  else if (c == code("GB16") || c == code("BA16"))
    even_nongreen = false;
  else
    return;
  std::memcpy(scratch, line(h - 2), size_t(2 * w));
  std::vector<uint8_t> cur(size_t(2 * w));
  for (int r = 0; r < h; ++r) {
    std::memcpy(cur.data(), line(r), cur.size());  // the line's input values
    const uint8_t* nbr = r < h - 1 ? line(r + 1) : scratch;
    const bool nongreen = (r % 2 == 0) == even_nongreen;
    for (int k = 0; k < w; ++k) {
      int e, o_col;
      ref2_positions(k, w, e, o_col);
      const uint32_t ce = ref2_get(cur.data(), e), co = ref2_get(cur.data(), o_col);
      const uint32_t sum = nongreen ? ce + co + ref2_get(nbr, o_col) : co + ce + ref2_get(nbr, e);
      const uint32_t j = (sum * 2730u) >> 13;
      const uint16_t out = ref2_response(ref2_get(cur.data(), k), st->tone_curve[j], g, o);
      std::memcpy(line(r) + 2 * k, &out, 2);
    }
  }
}

// ---- the module as a host sees it ------------------------------------------

struct tone_module {
  in_place_filter_getter getter =
      tavrix::test::family_getter<in_place_filter_getter>(TAVRIX_FAMILY_TONEMAPPING);
};

tone_module& module() {
  static tone_module m;
  return m;
}

// The filter for a record the getter accepts.
tonemapping_fn filter() {
  if (!module().getter) return nullptr;
  const image_type t{code("RG16"), 64, 4, 128};
  return reinterpret_cast<tonemapping_fn>(module().getter(&t, TAVRIX_CPU_FEATURE_AVX2));
}

constexpr uint32_t tone_codes[] = {code("BG16"), code("RG16"), code("GB16"), code("BA16"),
                                   code("Y16 ")};

// A state record ending flush against a guard page, at an address that is a
// multiple of 4 only (the record asks no more); `lead` canary bytes before it.
struct guarded_state {
  explicit guarded_state(int lead4)
      : lead(4 * lead4), region(sizeof(tonemapping_state) + size_t(lead), true) {
    std::memset(region.data(), 0xA5, region.size());
  }
  tonemapping_state* get() const {
    return reinterpret_cast<tonemapping_state*>(region.data() + lead);
  }
  std::vector<uint8_t> bytes() const {
    return std::vector<uint8_t>(region.data(), region.data() + region.size());
  }
  int lead;
  guarded_region region;
};

// A hostile value now and then, else uniform in [lo, hi].
float param(test_rng& rng, float lo, float hi) {
  if (!rng.chance(0.15)) return rng.uniform_float(lo, hi);
  constexpr float inf = std::numeric_limits<float>::infinity();
  return rng.pick<float>({0.0f, -0.0f, std::nanf(""), inf, -inf, 1e30f, -1e30f, 1e-40f});
}

tonemapping_params random_params(test_rng& rng) {
  tonemapping_params p;
  p.intensity = rng.chance(0.1) ? rng.pick<float>({20.0f, -20.0f, 8.0f, -8.0f})
                                : param(rng, -10.0f, 10.0f);
  p.global_mix = rng.chance(0.2) ? rng.pick<float>({0.0f, 1.0f}) : param(rng, -0.2f, 1.2f);
  p.global_level = param(rng, -0.5f, 2.0f);
  // Large contrasts drive z to both bounds: entries of +inf and of 0.
  p.contrast = rng.chance(0.1) ? rng.pick<float>({0.0f, 40.0f, -40.0f, 300.0f})
                               : param(rng, -3.0f, 3.0f);
  p.output_gain = rng.chance(0.05) ? 1e6f : param(rng, -0.5f, 2.0f);
  p.output_offset = param(rng, -0.5f, 0.5f);
  return p;
}

// A host-made curve with the cached fields equal to `p` (so it is used as it
// is): random entries, some of them 0, infinite, NaN or negative. Unlike a
// built curve, neighbouring entries differ, so every index error shows.
void craft_state(test_rng& rng, tonemapping_state* st, const tonemapping_params& p) {
  for (float& t : st->tone_curve)
    t = rng.chance(0.02) ? rng.pick<float>({0.0f, std::numeric_limits<float>::infinity(),
                                            std::nanf(""), -0.3f, 1e-42f})
                         : rng.uniform_float(0.0f, 2.0f);
  for (float& t : st->tone_curve_coarse) t = float(rng.bits32());
  for (float& t : st->tone_curve_coarse_255) t = float(rng.bits32());
  st->cached_intensity = p.intensity;
  st->cached_global_mix = p.global_mix;
  st->cached_global_level = p.global_level;
  st->cached_contrast = p.contrast;
}

int random_width(test_rng& rng) {
  switch (rng.range(0, 5)) {
    case 0: return rng.range(8, 15);    // inside the filter's domain, below the getter's
    case 1: return rng.range(1000, 1300);
    default: return rng.range(16, 90);  // every residue of 4, 8 and 16, odd and even
  }
}

// ---- the randomized differential test ------------------------------------

TEST(TonemappingConformance, MatchesSecondModelOverRandomRecordsAndStates) {
  const tonemapping_fn fn = filter();
  ASSERT_NE(fn, nullptr) << "cannot load " TAVRIX_MODULE_PATH;
  test_rng rng;
  std::vector<uint8_t> carried;  // the state both sides hold after the last case
  tonemapping_params last{};
  for (int round = 0; round < 260; ++round) {
    const int w = random_width(rng);
    const int h = rng.chance(0.3) ? 2 : rng.range(2, rng.chance(0.5) ? 7 : 40);
    uint32_t c = tone_codes[rng.range(0, 4)];
    if (rng.chance(0.05))  // other codes only refresh the curve; their need differs
      c = rng.pick<uint32_t>({code("BA81"), code("RGB4"), code("YUfp"), 0x12345678u});
    image_layout layout = random_layout(rng, w, h, 2);
    guarded_image got(layout, c), want(layout, c);
    // Pixel values steered towards the ends of the range in some images.
    const int mode = rng.range(0, 3);
    const uint16_t flat = uint16_t(rng.bits32());
    got.fill<uint16_t>([&](int, int, int) {
      switch (mode) {
        case 0: return uint16_t(65535 - rng.range(0, 300));
        case 1: return uint16_t(rng.range(0, 300));
        case 2: return rng.chance(0.9) ? flat : uint16_t(rng.bits32());
        default: return uint16_t(rng.bits32());
      }
    });
    std::memcpy(want.region_begin(), got.region_begin(), got.region_size());

    // The state: carried over (with some, one or no curve parameter changed,
    // a zero's sign flipped, or only gain and offset changed), host-made,
    // or arbitrary bytes that force a rebuild.
    tonemapping_params p = random_params(rng);
    const int lead = rng.range(0, 7);
    guarded_state st_got(lead), st_want(lead);
    const int state_mode = carried.empty() ? 2 : rng.range(0, 3);
    if (state_mode == 0) {
      std::memcpy(st_got.get(), carried.data(), carried.size());
      const tonemapping_params q = p;
      p = last;
      p.output_gain = q.output_gain;
      p.output_offset = q.output_offset;
      switch (rng.range(0, 5)) {
        case 0: p.intensity = q.intensity; break;
        case 1: p.contrast = q.contrast; break;
        case 2: p.global_mix = q.global_mix; break;
        case 3: p.global_level = q.global_level; break;
        case 4:  // -0 and +0 are equal: no rebuild, the cached +0 stays
          for (float* f : {&p.intensity, &p.contrast, &p.global_mix, &p.global_level})
            if (*f == 0.0f) *f = -*f;
          break;
        default: break;  // gain and offset only
      }
    } else if (state_mode == 1) {
      // A NaN among the curve parameters rebuilds even a curve cached with
      // the very same NaN; a signed zero matches the other zero.
      if (rng.chance(0.5)) {
        float* curve_field[] = {&p.intensity, &p.contrast, &p.global_mix, &p.global_level};
        *curve_field[rng.range(0, 3)] = rng.pick<float>({std::nanf(""), 0.0f});
      }
      craft_state(rng, st_got.get(), p);
      if (rng.chance(0.5))
        for (float* f : {&p.intensity, &p.contrast, &p.global_mix, &p.global_level})
          if (*f == 0.0f) *f = -*f;
    } else {
      uint8_t* s = reinterpret_cast<uint8_t*>(st_got.get());
      for (size_t i = 0; i < sizeof(tonemapping_state); ++i) s[i] = uint8_t(rng.bits32());
      if (rng.chance(0.5)) st_got.get()->cached_contrast = std::nanf("");
    }
    std::memcpy(st_want.region.data(), st_got.region.data(), st_got.region.size());

    // Scratch: enough (exactly or more), one byte short, or nothing at all.
    const uint64_t need = uint64_t(256) * uint64_t(w) * uint64_t(ref2_bits_per_pixel(c)) / 16;
    const int scratch_mode = rng.range(0, 9);
    const uint64_t scratch_size = scratch_mode == 0   ? (need ? need - 1 : 0)
                                  : scratch_mode == 1 ? need
                                                      : need + rng.range(1, 40);
    const bool flush_end = rng.chance(0.5);
    guarded_region sc_got(scratch_size ? scratch_size : 1, flush_end),
        sc_want(scratch_size ? scratch_size : 1, flush_end);
    for (size_t i = 0; i < sc_got.size(); ++i)
      sc_got.data()[i] = sc_want.data()[i] = uint8_t(i * 7 + 3);

    const std::vector<uint8_t> params_before(reinterpret_cast<uint8_t*>(&p),
                                             reinterpret_cast<uint8_t*>(&p) + sizeof p);
    image_buffer rg = got.record(rng.bits32()), rw = want.record(rg.flags);
    const image_buffer rg_before = rg;
    fn(&rg, &p, st_got.get(), sc_got.data(), scratch_size);
    ref2_filter(&rw, &p, st_want.get(), sc_want.data(), scratch_size);

    const std::string where = "w=" + std::to_string(w) + " h=" + std::to_string(h) +
                              " code=" + std::to_string(c) + " state_mode=" +
                              std::to_string(state_mode) + " scratch=" +
                              std::to_string(scratch_size) + "/" + std::to_string(need) + " " +
                              layout.describe();
    const ptrdiff_t d = first_difference(got, want);
    ASSERT_EQ(d, -1) << where << " " << describe_difference(got, want, d) << rng;
    ASSERT_EQ(std::memcmp(st_got.region.data(), st_want.region.data(), st_got.region.size()), 0)
        << "state " << where << rng;
    // The scratch buffer's contents after the call are no part of the
    // result (large grey images keep a table there); the Bayer walk's
    // copy of one line is compared.
    if (c != code("Y16 ")) {
      ASSERT_EQ(std::memcmp(sc_got.data(), sc_want.data(), sc_got.size()), 0)
          << "scratch " << where << rng;
    }
    ASSERT_EQ(std::memcmp(&rg, &rg_before, sizeof rg), 0) << "record " << where << rng;
    ASSERT_EQ(std::memcmp(&p, params_before.data(), sizeof p), 0) << "params " << where << rng;
    carried = std::vector<uint8_t>(reinterpret_cast<uint8_t*>(st_want.get()),
                                   reinterpret_cast<uint8_t*>(st_want.get()) +
                                       sizeof(tonemapping_state));
    last = p;
  }
}

// ---- the worked examples and the getter's rules --------------------------

// The filter on a flat 19 x 3 image of value v with a fresh state record:
// the new value of pixel (0, 0), or -1 when the pixels differ.
int flat_output(uint32_t c, uint16_t v, const tonemapping_params& p, tonemapping_state* st) {
  image_layout l;
  l.width = 19;
  l.height = 3;
  l.bytes_per_pixel = 2;
  guarded_image img(l, c);
  img.fill<uint16_t>([v](int, int, int) { return v; });
  std::vector<uint8_t> scratch(256 * 19);
  image_buffer rec = img.record();
  filter()(&rec, &p, st, scratch.data(), scratch.size());
  const uint16_t first = img.line_as<uint16_t>(0)[0];
  for (int y = 0; y < l.height; ++y)
    for (int x = 0; x < l.width; ++x)
      if (img.line_as<uint16_t>(y)[x] != first) return -1;
  return first;
}

TEST(TonemappingConformance, WorkedExamples) {
  ASSERT_NE(filter(), nullptr) << "cannot load " TAVRIX_MODULE_PATH;
  struct example {
    const char* name;
    tonemapping_params p;  // intensity, global_mix, global_level, contrast, gain, offset
    uint16_t v;
    int expected;
  };
  const example examples[] = {
      // contrast 0: every entry d0 = 0.9999252; 65535 R rounds to 1, so
      // y = 1 / 1.9999252 and 32768.73 rounds to 32769.
      {"contrast 0", {1.5f, 0.3f, 0.7f, 0.0f, 1.0f, 0.0f}, 65535, 32769},
      {"v 0: output O", {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.25f}, 0, 16384},  // 16383.75
      {"v 0, negative O", {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, -0.25f}, 0, 0},
      // global_mix 1, level 1: y = e^8 for intensity -8, z = 40 lg y >= 128:
      // every entry +inf, y = 0, the output is O = 19660.5, to even 19660.
      {"entries +inf", {-8.0f, 1.0f, 1.0f, 40.0f, 1.0f, 0.3f}, 1234, 19660},
      {"entries +inf, intensity -20", {-20.0f, 1.0f, 1.0f, 40.0f, 1.0f, 0.3f}, 1, 19660},
      // The same with intensity 8: z below -126, every entry 0, y = 1, the
      // output G + O = 49151.25; v = 0 gives 0/0.
      {"entries 0", {8.0f, 1.0f, 1.0f, 40.0f, 0.5f, 0.25f}, 40000, 49151},
      {"entries 0, intensity 20", {20.0f, 1.0f, 1.0f, 40.0f, 0.5f, 0.25f}, 1, 49151},
      {"entries 0, v 0: NaN", {8.0f, 1.0f, 1.0f, 40.0f, 0.5f, 0.25f}, 0, 0},
      {"gain beyond the range", {0.0f, 0.5f, 0.5f, 1.0f, 1e30f, 0.0f}, 30000, 65535},
      {"offset beyond the range", {0.0f, 0.5f, 0.5f, 1.0f, 1.0f, 3e9f}, 30000, 65535},
      {"NaN gain", {0.0f, 0.5f, 0.5f, 1.0f, std::nanf(""), 0.0f}, 30000, 0},
  };
  for (const example& e : examples)
    for (uint32_t c : tone_codes) {
      guarded_state st(1), st_ref(1);
      std::memset(st.region.data(), 0xFF, st.region.size());  // NaN: the first call rebuilds
      EXPECT_EQ(flat_output(c, e.v, e.p, st.get()), e.expected) << e.name << " code " << c;
      // The second call with another gain keeps the record as it is.
      const std::vector<uint8_t> built = st.bytes();
      tonemapping_params q = e.p;
      q.output_gain = 0.125f;
      q.output_offset = -1.0f;
      flat_output(c, e.v, q, st.get());
      EXPECT_EQ(st.bytes(), built) << e.name << " code " << c;
      std::memset(st_ref.region.data(), 0xFF, st_ref.region.size());
      ref2_build(st_ref.get(), e.p.intensity, e.p.contrast, e.p.global_mix, e.p.global_level);
      EXPECT_EQ(st_ref.bytes(), built) << e.name;
    }

  // The curve itself: contrast 0 gives d0 everywhere; intensity 20 and -20
  // the curves of 8 and -8; the gap between the tables is never written.
  const auto curve_bytes = [](float intensity, float contrast) {
    guarded_state st(0);
    const tonemapping_params p{intensity, 0.4f, 0.6f, contrast, 1.0f, 0.0f};
    std::memset(st.region.data(), 0xFF, st.region.size());
    flat_output(code("Y16 "), 5, p, st.get());
    for (uint8_t b : st.get()->unused) EXPECT_EQ(b, 0xFF);
    const std::vector<uint8_t> b = st.bytes();
    return std::vector<uint8_t>(b.begin() + 16, b.end());  // without the cached fields
  };
  guarded_state st(0);
  const tonemapping_params p0{3.0f, 0.4f, 0.6f, 0.0f, 1.0f, 0.0f};
  flat_output(code("Y16 "), 5, p0, st.get());
  for (float t : st.get()->tone_curve) ASSERT_EQ(ref2_bits(t), 0x3F7FFB19u);
  for (float t : st.get()->tone_curve_coarse) ASSERT_EQ(ref2_bits(t), 0x3F7FFB19u);
  for (float t : st.get()->tone_curve_coarse_255)
    ASSERT_EQ(t, ref2_from_bits(0x3F7FFB19u) * 255.0f);
  EXPECT_EQ(curve_bytes(20.0f, 1.5f), curve_bytes(8.0f, 1.5f));
  EXPECT_EQ(curve_bytes(-20.0f, 1.5f), curve_bytes(-8.0f, 1.5f));
  EXPECT_NE(curve_bytes(7.0f, 1.5f), curve_bytes(8.0f, 1.5f));
}

// Intensities where glibc's expf(-intensity) is one ulp away from the
// correctly rounded e^-intensity that the module computes (135,201 such
// inputs lie in -8 .. 8; tests/maths_proof lists them): the curve follows
// the correctly rounded value, as the model does.
TEST(TonemappingConformance, CurveUsesTheCorrectlyRoundedExponential) {
  ASSERT_NE(filter(), nullptr) << "cannot load " TAVRIX_MODULE_PATH;
  for (uint32_t minus_intensity : {0x37ff7f01u, 0x38e69cc1u, 0x3a3ffa00u, 0x3a4029f7u}) {
    const float intensity = -ref2_from_bits(minus_intensity);
    guarded_state st(0), st_ref(0);
    const tonemapping_params p{intensity, 0.25f, 0.5f, 1.25f, 1.0f, 0.0f};
    std::memset(st.region.data(), 0xFF, st.region.size());
    std::memset(st_ref.region.data(), 0xFF, st_ref.region.size());
    flat_output(code("Y16 "), 777, p, st.get());
    ref2_build(st_ref.get(), p.intensity, p.contrast, p.global_mix, p.global_level);
    EXPECT_EQ(st.bytes(), st_ref.bytes()) << "intensity " << intensity;
  }
}

}  // namespace
}  // namespace tavrix::test
