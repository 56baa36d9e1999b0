// SPDX-License-Identifier: MIT
// A second, independent per-pixel model of the planar YUV to RGB filters,
// compared with the filters a host obtains through the export and the
// "get_image_transform_func" getter, over random records in guard pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/fp_control.h"
#include "support/guarded_image.h"
#include "tavrix/img_filter.h"

namespace tavrix::test {
namespace {

constexpr uint32_t code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

constexpr uint32_t yu8p = code("YU8p"), yugp = code("YUGp");
constexpr uint32_t rgb3 = code("RGB3"), rgb4 = code("RGB4"), rgb6 = code("RGB6");
constexpr uint32_t top_down = 4;

// y * pitch as the records' contract forms it: a signed 32-bit product.
ptrdiff_t ref2_offset(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }

const uint8_t* ref2_sample_at(const image_buffer& src, int y, int k, ptrdiff_t x_bytes) {
  return src.data + ref2_offset(y, src.pitch) + ref2_offset(k, src.plane_offset) + x_bytes;
}

// ---- 8-bit: exact integers, each product rounded on its own, one clamp ----

int ref2_q15(int a, int b) { return (a * b + 16384) >> 15; }
uint8_t ref2_clamp_byte(int v) { return uint8_t(std::clamp(v, 0, 255)); }

struct ref2_bgr8 {
  uint8_t b, g, r;
};

ref2_bgr8 ref2_yu8p_pixel(int y, int u, int v) {
  const int r = y - 175 + ref2_q15(2 * v, 22457);
  const int g = y + 131 - ref2_q15(u, 10752) - ref2_q15(v, 22872);
  const int b = y - 221 + ref2_q15(2 * u, 28384);
  return {ref2_clamp_byte(b), ref2_clamp_byte(g), ref2_clamp_byte(r)};
}

// Source width and height govern; of the destination only data and pitch.
void ref2_yu8p_to_rgb(const image_buffer& dst, const image_buffer& src, int out_bytes) {
  for (int y = 0; y < src.height; ++y) {
    uint8_t* out = dst.data + ref2_offset(y, dst.pitch);
    for (int x = 0; x < src.width; ++x) {
      const ref2_bgr8 p = ref2_yu8p_pixel(*ref2_sample_at(src, y, 0, x),
                                          *ref2_sample_at(src, y, 1, x),
                                          *ref2_sample_at(src, y, 2, x));
      uint8_t* o = out + ptrdiff_t(x) * out_bytes;
      o[0] = p.b;
      o[1] = p.g;
      o[2] = p.r;
      if (out_bytes == 4) o[3] = 255;
    }
  }
}

// ---- 16-bit: single precision, every operation rounded, no fusing ----

float ref2_bits(uint32_t b) { return std::bit_cast<float>(b); }

uint16_t ref2_to_u16(float v) {
  const float r = std::nearbyint(v);  // ties to even in the default mode
  return uint16_t(std::clamp(r, 0.0f, 65535.0f));
}

struct ref2_bgr16 {
  uint16_t b, g, r;
};

ref2_bgr16 ref2_yugp_pixel(uint16_t Y, uint16_t U, uint16_t V) {
  const float zero = 32768.0f;
  const float r_v = ref2_bits(0x3FB39581), b_u = ref2_bits(0x3FE28F5C);
  const float g_v = ref2_bits(0x3F36C8B4), g_u = ref2_bits(0x3EB020C5);
  const float y = float(Y), u = float(U) - zero, v = float(V) - zero;
  const float pr = v * r_v;
  const float r = y + pr;
  const float pb = u * b_u;
  const float b = y + pb;
  const float pgv = v * g_v;
  const float g1 = y - pgv;
  const float pgu = u * g_u;
  const float g = g1 - pgu;
  return {ref2_to_u16(b), ref2_to_u16(g), ref2_to_u16(r)};
}

uint16_t ref2_load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Destination width, height and orientation govern; the source's size is not read.
void ref2_yugp_to_rgb6(const image_buffer& dst, const image_buffer& src) {
  uint8_t* data = dst.data;
  int32_t pitch = dst.pitch;
  if (!(dst.flags & top_down) && dst.height != 0) {
    data += ref2_offset(dst.height - 1, dst.pitch);
    pitch = int32_t(0u - uint32_t(pitch));
  }
  for (int y = 0; y < dst.height; ++y) {
    uint8_t* out = data + ref2_offset(y, pitch);
    for (int x = 0; x < dst.width; ++x) {
      const ptrdiff_t xb = ptrdiff_t(x) * 2;
      const ref2_bgr16 p = ref2_yugp_pixel(ref2_load16(ref2_sample_at(src, y, 0, xb)),
                                           ref2_load16(ref2_sample_at(src, y, 1, xb)),
                                           ref2_load16(ref2_sample_at(src, y, 2, xb)));
      const uint16_t px[4] = {p.b, p.g, p.r, 65535};
      std::memcpy(out + ptrdiff_t(x) * 8, px, 8);
    }
  }
}

// ---- the filter as a host gets it ----

image_transform_fn lookup(const image_type& dst, const image_type& src) {
  auto getter = reinterpret_cast<filter_getter>(
      tavrix_img_filter_get_function_address(TAVRIX_FAMILY_IMAGE_TRANSFORM));
  if (!getter) return nullptr;
  return reinterpret_cast<image_transform_fn>(getter(&dst, &src, TAVRIX_CPU_FEATURE_AVX2 | 0x13));
}

// Caller floating-point states the filters must neither depend on nor leak:
// each rounding mode, flush-to-zero and denormals-are-zero.
unsigned hostile_mxcsr(test_rng& rng) {
  return rng.pick<unsigned>({0x1F80, 0x1F80, 0x3F80, 0x5F80, 0x7F80, 0x9FC0, 0xFFC0});
}

// Samples steered to the clamps and to zero chroma, else uniform.
template <typename T>
T steered_sample(test_rng& rng, int plane) {
  constexpr int top = sizeof(T) == 1 ? 255 : 65535, zero = sizeof(T) == 1 ? 128 : 32768;
  switch (rng.range(0, 7)) {
    case 0: return T(rng.pick({0, top}));
    case 1: return T(plane == 0 ? rng.range(0, 40) : zero + rng.range(-3, 3));
    case 2: return T(plane == 0 ? top - rng.range(0, 40) : rng.pick({0, top}));
    default: return T(rng.range(0, top));
  }
}

template <typename T>
void fill_source(guarded_image& src, test_rng& rng) {
  if (rng.chance(0.3)) return src.fill_random(rng);
  src.fill<T>([&](int k, int, int) { return steered_sample<T>(rng, k); });
}

// A destination layout; forced, now and then, onto a 32-byte-aligned start
// with a 32-byte multiple pitch so that the streaming kernels run too.
image_layout destination_layout(test_rng& rng, int w, int h, int bpp) {
  image_layout l = random_layout(rng, w, h, bpp);
  if (rng.chance(0.4)) {
    l.pitch_multiple_of_32 = true;
    l.padding = rng.pick({0, 0, 32, 64, 5});
    l.guard_at_start = true;
    l.slack = 32 * rng.range(0, 2);
  }
  return l;
}

bool is_aligned(const image_buffer& b) {
  return (reinterpret_cast<uintptr_t>(b.data) & 31) == 0 && std::abs(b.pitch) % 32 == 0;
}

struct call_result {
  unsigned mxcsr_after;
  bool records_unchanged;
};

call_result call_filter(image_transform_fn f, image_buffer dst, image_buffer src, unsigned mxcsr) {
  const image_buffer dst_copy = dst, src_copy = src;
  const unsigned saved = fp_control_word();
  set_fp_control_word(mxcsr);
  f(&dst, &src);
  const unsigned after = fp_control_word();
  set_fp_control_word(saved);
  return {after, std::memcmp(&dst, &dst_copy, sizeof dst) == 0 &&
                     std::memcmp(&src, &src_copy, sizeof src) == 0};
}

int case_width(test_rng& rng, int i, int cycle) {
  if (i < cycle) return i + 1;  // every width, so every residue of every block
  return rng.chance(0.8) ? rng.range(1, 3 * cycle) : rng.range(1000, 4200);
}

int case_height(test_rng& rng, int w) {
  if (w > 1000) return rng.range(1, 3);
  return rng.chance(0.8) ? rng.range(1, 4) : rng.range(5, 24);
}

TEST(YuvToRgbConformance, Yu8pFiltersMatchIndependentModel) {
  test_rng rng;
  for (const uint32_t out : {rgb3, rgb4}) {
    const int out_bytes = out == rgb3 ? 3 : 4;
    int aligned_calls = 0;
    for (int i = 0; i < 420; ++i) {
      const int w = case_width(rng, i, 300), h = case_height(rng, w);
      image_layout sl = random_layout(rng, w, h, 1, 3);
      // The source's fourcc and flags are not read: random flags may claim
      // continuation lines that are absent and would fault if read.
      guarded_image src(sl, rng.pick({yu8p, 0u, rgb4}));
      fill_source<uint8_t>(src, rng);
      const image_buffer src_rec = src.record(rng.bits32());

      // The destination may hold more than the source's w x h; its own
      // width, height and flags have no say.
      image_layout dl = destination_layout(rng, w + (rng.chance(0.2) ? rng.range(1, 40) : 0),
                                           h + (rng.chance(0.2) ? rng.range(1, 3) : 0), out_bytes);
      dl.width_override = rng.chance(0.5) ? rng.range(32, 5000) : w;
      dl.height_override = rng.chance(0.5) ? rng.range(-3, 5000) : h;
      guarded_image got(dl, out), want(dl, out);
      const uint32_t dst_flags = rng.bits32();
      image_buffer got_rec = got.record(dst_flags), want_rec = want.record(dst_flags);
      // Nor is the destination's fourcc read, once the getter has chosen.
      got_rec.fourcc = want_rec.fourcc = rng.pick({out, 0u, rgb6, rng.bits32()});
      if (is_aligned(got_rec)) ++aligned_calls;

      image_type dst_type = got.type();
      dst_type.width = std::max(dst_type.width, 32);
      image_type src_type = src.type();
      src_type.fourcc = yu8p;
      const image_transform_fn f = lookup(dst_type, src_type);
      ASSERT_NE(f, nullptr) << dst_type.width;

      const std::vector<uint8_t> src_before = src.bytes();
      const unsigned mxcsr = hostile_mxcsr(rng);
      const call_result r = call_filter(f, got_rec, src_rec, mxcsr);
      ref2_yu8p_to_rgb(want_rec, src_rec, out_bytes);

      const ptrdiff_t d = first_difference(got, want);
      ASSERT_EQ(d, -1) << "out " << out_bytes << " w=" << w << " h=" << h << " mxcsr=" << std::hex
                       << mxcsr << std::dec << " dst " << describe_difference(got, want, d)
                       << " src " << sl.describe() << rng;
      ASSERT_EQ(first_difference(src, src_before), -1) << rng;
      ASSERT_TRUE(r.records_unchanged) << rng;
      ASSERT_EQ(r.mxcsr_after, mxcsr) << rng;
    }
    EXPECT_GT(aligned_calls, 50) << "streaming kernel hardly exercised";
  }
}

TEST(YuvToRgbConformance, Yugp16FilterMatchesIndependentModel) {
  test_rng rng;
  int aligned_calls = 0, bottom_up_calls = 0;
  for (int i = 0; i < 500; ++i) {
    const int w = case_width(rng, i, 80), h = case_height(rng, w);
    image_layout dl = destination_layout(rng, w, h, 8);
    guarded_image got(dl, rgb6), want(dl, rgb6);
    // Only bit 4 of the destination flags counts; the fourcc is not read.
    const uint32_t dst_flags = rng.bits32();
    image_buffer got_rec = got.record(dst_flags), want_rec = want.record(dst_flags);
    got_rec.fourcc = want_rec.fourcc = rng.pick({rgb6, 0u, rgb4, rng.bits32()});
    if (!(dst_flags & top_down)) ++bottom_up_calls;
    // The moved start of a bottom-up view is what the alignment test sees.
    image_buffer view = got_rec;
    if (!(dst_flags & top_down)) {
      view.data += ref2_offset(h - 1, view.pitch);
      view.pitch = -view.pitch;
    }
    if (is_aligned(view)) ++aligned_calls;

    // The source may be larger than the work; its width and height are not read.
    image_layout sl = random_layout(rng, w + (rng.chance(0.2) ? rng.range(1, 9) : 0),
                                    h + (rng.chance(0.2) ? rng.range(1, 3) : 0), 2, 3);
    sl.width_override = rng.chance(0.5) ? rng.range(-5, 5000) : w;
    sl.height_override = rng.chance(0.5) ? rng.range(-5, 5000) : h;
    guarded_image src(sl, rng.pick({yugp, 0u}));
    fill_source<uint16_t>(src, rng);
    const image_buffer src_rec = src.record(rng.bits32());

    image_type src_type = src.type();
    src_type.fourcc = yugp;
    const image_transform_fn f = lookup(got.type(), src_type);
    ASSERT_NE(f, nullptr);

    const std::vector<uint8_t> src_before = src.bytes();
    const unsigned mxcsr = hostile_mxcsr(rng);
    const call_result r = call_filter(f, got_rec, src_rec, mxcsr);
    ref2_yugp_to_rgb6(want_rec, src_rec);

    const ptrdiff_t d = first_difference(got, want);
    ASSERT_EQ(d, -1) << "w=" << w << " h=" << h << " flags=" << std::hex << dst_flags
                     << " mxcsr=" << mxcsr << std::dec << " dst "
                     << describe_difference(got, want, d) << " src " << sl.describe() << rng;
    ASSERT_EQ(first_difference(src, src_before), -1) << rng;
    ASSERT_TRUE(r.records_unchanged) << rng;
    ASSERT_EQ(r.mxcsr_after, mxcsr) << rng;
  }
  EXPECT_GT(aligned_calls, 60);
  EXPECT_GT(bottom_up_calls, 150);
}

// Small destinations take ordinary stores whatever their alignment; one of
// 16 MiB or more streams when it is aligned. Large aligned and unaligned
// destinations of both streaming conversions equal the model.
TEST(YuvToRgbConformance, LargeAlignedDestinationsMatchModel) {
  test_rng rng;
  struct large_case {
    uint32_t out;
    int width, height, bytes_per_pixel;
  };
  for (const large_case c : {large_case{rgb4, 2048, 2048, 4}, large_case{rgb6, 1450, 1450, 8}}) {
    const bool from_yu8p = c.out == rgb4;
    image_layout sl{.width = c.width, .height = c.height, .bytes_per_pixel = from_yu8p ? 1 : 2,
                    .planes = 3};
    guarded_image src(sl, from_yu8p ? yu8p : yugp);
    src.fill_random(rng);
    const image_buffer src_rec = src.record(0);
    for (const bool aligned : {true, false}) {
      image_layout dl{.width = c.width, .height = c.height, .bytes_per_pixel = c.bytes_per_pixel};
      dl.pitch_multiple_of_32 = dl.guard_at_start = aligned;
      dl.slack = aligned ? 0 : 4;
      guarded_image got(dl, c.out), want(dl, c.out);
      image_buffer got_rec = got.record(top_down), want_rec = want.record(top_down);
      const image_transform_fn f = lookup(got.type(), src.type());
      ASSERT_NE(f, nullptr);
      f(&got_rec, &src_rec);
      if (from_yu8p)
        ref2_yu8p_to_rgb(want_rec, src_rec, 4);
      else
        ref2_yugp_to_rgb6(want_rec, src_rec);
      const ptrdiff_t d = first_difference(got, want);
      ASSERT_EQ(d, -1) << "out " << c.bytes_per_pixel << " aligned " << aligned << " "
                       << describe_difference(got, want, d) << rng;
    }
  }
}

// Zero or negative sizes in the governing record convert nothing and touch
// nothing; the other record's sizes are irrelevant.
TEST(YuvToRgbConformance, EmptyWorkTouchesNothing) {
  test_rng rng;
  struct size_case {
    int w, h;
  };
  for (const size_case s : std::initializer_list<size_case>{
           {0, 4}, {-1, 4}, {-40, 4}, {40, 0}, {40, -1}, {40, -7}, {0, 0}, {-33, -2}}) {
    for (const uint32_t out : {rgb3, rgb4, rgb6}) {
      const bool wide = out == rgb6;
      const int ob = out == rgb3 ? 3 : out == rgb4 ? 4 : 8;
      guarded_image dst(random_layout(rng, 48, 4, ob), out);
      guarded_image src(random_layout(rng, 48, 4, wide ? 2 : 1, 3), wide ? yugp : yu8p);
      src.fill_random(rng);
      const std::vector<uint8_t> dst_before = dst.bytes(), src_before = src.bytes();
      image_type dt = dst.type();
      dt.width = std::max(dt.width, 32);
      const image_transform_fn f = lookup(dt, src.type());
      ASSERT_NE(f, nullptr);
      for (const uint32_t flags : {0u, top_down}) {
        image_buffer d = dst.record(flags), sr = src.record();
        image_buffer& governing = wide ? d : sr;
        governing.width = s.w;
        governing.height = s.h;
        const call_result r = call_filter(f, d, sr, 0x1F80);
        EXPECT_EQ(first_difference(dst, dst_before), -1) << ob << " " << s.w << "x" << s.h;
        EXPECT_EQ(first_difference(src, src_before), -1);
        EXPECT_TRUE(r.records_unchanged);
      }
    }
  }
}

// The worked values, through whole filter calls at widths that take the
// per-pixel path, one block, and blocks with an overlapping final block.
TEST(YuvToRgbConformance, WorkedExamples) {
  struct example {
    uint16_t y, u, v, b, g, r;
  };
  const example ex8[] = {
      {128, 128, 128, 129, 128, 128}, {0, 128, 128, 1, 0, 0},       {255, 128, 128, 255, 255, 255},
      {0, 0, 0, 0, 131, 0},           {255, 255, 255, 255, 124, 255}, {100, 200, 50, 225, 130, 0},
  };
  const example ex16[] = {
      {32768, 32768, 32768, 32768, 32768, 32768}, {0, 0, 0, 0, 34669, 0},
      {65535, 65535, 65535, 65535, 30868, 65535}, {0, 32768, 32768, 0, 0, 0},
      {65535, 32768, 32768, 65535, 65535, 65535}, {1000, 40000, 20000, 13801, 7629, 0},
      // Ties go to even: R from 2204.5, and from 801.5 (the single-precision sum).
      {100, 32768, 34268, 100, 0, 2204},          {100, 32768, 33268, 100, 0, 802},
  };
  struct output {
    uint32_t dst, src;
    int sample_bytes, pixel_bytes;
    std::vector<example> examples;
  };
  const output outputs[] = {{rgb3, yu8p, 1, 3, {std::begin(ex8), std::end(ex8)}},
                            {rgb4, yu8p, 1, 4, {std::begin(ex8), std::end(ex8)}},
                            {rgb6, yugp, 2, 8, {std::begin(ex16), std::end(ex16)}}};
  test_rng rng;
  for (const output& o : outputs)
    for (const example& e : o.examples)
      for (const int w : {1, 9, 33, 200}) {
        guarded_image src(random_layout(rng, w, 2, o.sample_bytes, 3), o.src);
        const auto sample = [&](int k, int, int) { return k == 0 ? e.y : k == 1 ? e.u : e.v; };
        if (o.sample_bytes == 1)
          src.fill<uint8_t>([&](int k, int y, int x) { return uint8_t(sample(k, y, x)); });
        else
          src.fill<uint16_t>(sample);
        guarded_image dst(random_layout(rng, w, 2, o.pixel_bytes), o.dst);
        const image_transform_fn f = lookup(image_type{o.dst, std::max(w, 32), 2, 0}, src.type());
        ASSERT_NE(f, nullptr);
        call_filter(f, dst.record(top_down), src.record(), 0x1F80);
        const int scale = o.sample_bytes == 1 ? 1 : 2;
        for (int y = 0; y < 2; ++y)
          for (int x = 0; x < w; ++x) {
            uint16_t p[4] = {};
            for (int c = 0; c < o.pixel_bytes / scale; ++c)
              std::memcpy(&p[c], dst.line(y) + x * o.pixel_bytes + c * scale, scale);
            const int alpha = o.pixel_bytes == 3 ? 0 : o.pixel_bytes == 4 ? 255 : 65535;
            ASSERT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}),
                      (std::vector<int>{e.b, e.g, e.r, alpha}))
                << "YUV " << e.y << "," << e.u << "," << e.v << " into " << o.pixel_bytes
                << " bytes, w=" << w << " x=" << x;
          }
      }
}

// Height 3, bottom-up: source line 0 lands at data + 2 * pitch, line 2 at data.
TEST(YuvToRgbConformance, Rgb6BottomUpPlacesLineZeroLast) {
  test_rng rng;
  for (const bool negative : {false, true}) {
    image_layout sl = random_layout(rng, 8, 3, 2, 3);
    guarded_image src(sl, yugp);
    src.fill<uint16_t>([](int k, int y, int) { return uint16_t(k == 0 ? 1000 * (y + 1) : 32768); });
    image_layout dl = random_layout(rng, 8, 3, 8);
    dl.negative_pitch = negative;
    guarded_image dst(dl, rgb6);
    const image_transform_fn f = lookup(dst.type(), src.type());
    ASSERT_NE(f, nullptr);
    for (const uint32_t flags : {0u, top_down}) {
      call_filter(f, dst.record(flags), src.record(), 0x1F80);
      for (int y = 0; y < 3; ++y) {
        uint16_t p[4];
        std::memcpy(p, dst.line(flags ? y : 2 - y), 8);
        EXPECT_EQ(p[0], 1000 * (y + 1)) << "flags " << flags << " line " << y;
      }
    }
  }
}

}  // namespace
}  // namespace tavrix::test
