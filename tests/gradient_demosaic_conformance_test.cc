// SPDX-License-Identifier: MIT
// The gradient demosaic as a host obtains it (export, getter) against its
// per-pixel model over random records in guard pages: every source code
// and output, pitches, continuation lines, bottom-up destinations,
// parameters; strips equal one call; the getter's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "reference/gradient_demosaic_ref.h"
#include "support/built_module.h"
#include "support/guarded_image.h"
#include "tavrix/img_filter.h"

namespace tavrix::test {
namespace {

constexpr uint32_t code(const char (&s)[5]) { return TAVRIX_FOURCC(s[0], s[1], s[2], s[3]); }

const uint32_t source_codes[] = {code("BY8 "), code("BA81"), code("RGGB"), code("GRBG"),
                                 code("GBRG"), code("BA16"), code("GB16"), code("BG16"),
                                 code("RG16")};
const uint32_t output_codes[] = {code("RGB3"), code("RGB4"), code("RGB6"), code("YUGp"),
                                 code("YUfp")};

bool deep(uint32_t c) { return ((c >> 16) & 0xFFFF) == ('1' | '6' << 8); }

int bytes_of(uint32_t out) {
  if (out == code("RGB3")) return 3;
  if (out == code("RGB4")) return 4;
  if (out == code("RGB6")) return 8;
  if (out == code("YUGp")) return 2;
  return 4;
}
int planes_of(uint32_t out) { return out == code("YUGp") || out == code("YUfp") ? 3 : 1; }

filter_getter getter() {
  return family_getter<filter_getter>(TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT);
}

transform_by_gradient_fn filter_for(const image_type& dst, const image_type& src) {
  const filter_getter g = getter();
  return g ? reinterpret_cast<transform_by_gradient_fn>(g(&dst, &src, TAVRIX_CPU_FEATURE_AVX2))
           : nullptr;
}

// Samples of a mosaic: random, flat with noise, steps and stripes, and for
// 16-bit sources values within or above the significant bits.
void fill_mosaic(guarded_image& img, test_rng& rng, bool sixteen) {
  const int kind = rng.range(0, 3);
  const uint32_t top = sixteen ? (rng.chance(0.5) ? 65535u : 4095u) : 255u;
  const uint32_t base = rng.bits32() % (top + 1);
  const int period = rng.range(2, 9);
  auto sample = [&](int y, int x) -> uint32_t {
    switch (kind) {
      case 0: return rng.bits32() % (top + 1);
      case 1: return std::min<uint32_t>(top, base + rng.bits32() % 16);
      case 2: return ((x / period + y / period) & 1) ? top : base / 4;
      default: return (x * 37 + y * 11) % (top + 1);
    }
  };
  if (sixteen)
    img.fill<uint16_t>([&](int, int y, int x) { return uint16_t(sample(y, x)); });
  else
    img.fill<uint8_t>([&](int, int y, int x) { return uint8_t(sample(y, x)); });
}

// Non-finite and huge coefficients only for the integer outputs, where
// they are settled by the clamp: in "YUfp" the sign and payload of a NaN
// are not defined.
demosaic_params random_params(test_rng& rng, bool finite = false) {
  demosaic_params p;
  std::memset(&p, 0, sizeof p);
  const int kind = rng.range(0, finite ? 2 : 3);
  for (int i = 0; i < 9; ++i) {
    switch (kind) {
      case 0: p.matrix[i] = float(rng.range(-2000, 3000)) / 1000.0f; break;
      case 1: p.matrix[i] = i % 4 == 0 ? 1.0f : 0.0f; break;
      case 2: p.matrix[i] = i % 4 == 0 ? 1.8f : -0.4f; break;
      default: {
        const float junk[] = {__builtin_nanf(""), __builtin_inff(), -1e30f, 1e30f, 0.5f};
        p.matrix[i] = junk[rng.range(0, 4)];
      }
    }
  }
  const uint8_t on[] = {0, 1, 0x80, 0xff};
  p.apply_matrix = on[rng.range(0, 3)];
  p.perceptual = on[rng.range(0, 3)];
  p.significant_bits = uint8_t(rng.pick({0, 8, 10, 12, 14, 16, 17, 255}));
  p.reserved = uint8_t(rng.bits32());
  return p;
}

int random_width(test_rng& rng) {
  switch (rng.range(0, 4)) {
    case 0: return 16;
    case 1: return rng.pick({18, 22, 24, 30, 126, 128, 130, 142, 144, 146, 256, 258});
    case 2: return 2 * rng.range(8, 80);
    case 3: return 2 * rng.range(80, 300);
    default: return 2 * rng.range(8, 40);
  }
}

struct one_case {
  uint32_t src_code, dst_code;
  int w, h;
};

void check_case(test_rng& rng, int round, const one_case& c) {
  const bool sixteen = deep(c.src_code);
  uint32_t src_flags = rng.bits32() & ~uint32_t(TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE |
                                                 TAVRIX_IMAGE_FLAG_CONTINUES_BELOW);
  image_layout sl = random_layout(rng, c.w, c.h, sixteen ? 2 : 1);
  if (rng.chance(0.4)) {
    src_flags |= TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE;
    sl.lines_above = TAVRIX_GRADIENT_REACH;
  }
  if (rng.chance(0.4)) {
    src_flags |= TAVRIX_IMAGE_FLAG_CONTINUES_BELOW;
    sl.lines_below = TAVRIX_GRADIENT_REACH;
  }
  guarded_image src(sl, c.src_code);
  fill_mosaic(src, rng, sixteen);
  const std::vector<uint8_t> src_before = src.bytes();

  const bool top_down = rng.chance(0.5);
  const int dst_h = top_down ? rng.pick({c.h, 0, 1, -7, c.h + 3}) : rng.pick({c.h, c.h, 0, c.h + 2});
  image_layout dl = random_layout(rng, c.w, std::max(c.h, dst_h), bytes_of(c.dst_code),
                                  planes_of(c.dst_code));
  dl.height_override = dst_h;
  dl.width_override = rng.pick({c.w, 0, 1, c.w + 100});
  guarded_image got(dl, c.dst_code), want(dl, c.dst_code);
  uint32_t dst_flags = rng.bits32() & ~uint32_t(TAVRIX_IMAGE_FLAG_TOP_DOWN);
  if (top_down) dst_flags |= TAVRIX_IMAGE_FLAG_TOP_DOWN;
  const demosaic_params params = random_params(rng, c.dst_code == code("YUfp"));
  const demosaic_params params_before = params;

  const transform_by_gradient_fn f = filter_for(got.type(), src.type());
  ASSERT_NE(f, nullptr) << c.w << "x" << c.h;
  const image_buffer s_rec = src.record(src_flags);
  image_buffer g_rec = got.record(dst_flags), w_rec = want.record(dst_flags);
  const image_buffer g_rec_before = g_rec;
  f(&g_rec, &s_rec, &params);
  ref::ref_transform_by_gradient(&w_rec, &s_rec, &params);
  const ptrdiff_t off = first_difference(got, want);
  ASSERT_EQ(off, -1) << "round " << round << " " << c.w << "x" << c.h << " src "
                     << sl.describe() << " flags " << src_flags << " dst_h " << dst_h
                     << " perceptual " << int(params.perceptual) << " matrix "
                     << int(params.apply_matrix) << " code " << std::hex << c.src_code << " -> "
                     << c.dst_code << std::dec << ": " << describe_difference(got, want, off)
                     << rng;
  ASSERT_EQ(first_difference(src, src_before), -1) << rng;
  ASSERT_EQ(std::memcmp(&g_rec, &g_rec_before, sizeof g_rec), 0) << rng;
  ASSERT_EQ(std::memcmp(&params, &params_before, sizeof params), 0) << rng;
}

TEST(GradientDemosaicConformance, MatchesModelOverRandomRecords) {
  test_rng rng;
  ASSERT_NE(getter(), nullptr);
  for (int round = 0; round < 300; ++round) {
    const int w = random_width(rng);
    const int h = rng.chance(0.3) ? rng.range(8, 11) : rng.range(8, w > 300 ? 14 : 40);
    const one_case c{source_codes[rng.range(0, 8)], output_codes[rng.range(0, 4)], w, h};
    check_case(rng, round, c);
    if (HasFatalFailure()) return;
  }
}

// Every source code with every output, at sizes around one tile.
TEST(GradientDemosaicConformance, EveryPairMatchesModel) {
  test_rng rng;
  int round = 0;
  for (const uint32_t s : source_codes)
    for (const uint32_t d : output_codes) {
      check_case(rng, round++, {s, d, rng.pick({16, 128, 130, 200}), rng.range(8, 13)});
      if (HasFatalFailure()) return;
    }
}

// Strips of at least the minimum height, each with the flags of its
// place, write exactly what one call on the frame writes.
TEST(GradientDemosaicConformance, StripsEqualOneCall) {
  test_rng rng;
  for (int round = 0; round < 40; ++round) {
    const int w = random_width(rng), h = rng.range(16, 70);
    const uint32_t sc = source_codes[rng.range(0, 8)], dc = output_codes[rng.range(0, 4)];
    const bool sixteen = deep(sc);
    guarded_image src(image_layout{.width = w, .height = h, .bytes_per_pixel = sixteen ? 2 : 1},
                      sc);
    fill_mosaic(src, rng, sixteen);
    const image_layout dl{.width = w, .height = h, .bytes_per_pixel = bytes_of(dc),
                          .planes = planes_of(dc)};
    guarded_image whole(dl, dc), strips(dl, dc);
    const demosaic_params params = random_params(rng, dc == code("YUfp"));
    const transform_by_gradient_fn f = filter_for(whole.type(), src.type());
    ASSERT_NE(f, nullptr);
    const image_buffer s_rec = src.record(0);
    image_buffer d_rec = whole.record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
    f(&d_rec, &s_rec, &params);
    // Cut points at even lines, every strip at least the minimum height.
    std::vector<int> cuts{0};
    while (h - cuts.back() >= 2 * TAVRIX_GRADIENT_MIN_HEIGHT)
      cuts.push_back(cuts.back() + 2 * rng.range(TAVRIX_GRADIENT_MIN_HEIGHT / 2,
                                                  (h - cuts.back() - TAVRIX_GRADIENT_MIN_HEIGHT) / 2));
    cuts.push_back(h);
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      const int y0 = cuts[i], y1 = cuts[i + 1];
      image_buffer sb = s_rec;
      sb.data = src.line(y0);
      sb.height = y1 - y0;
      sb.flags = (y0 > 0 ? TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE : 0u) |
                 (y1 < h ? TAVRIX_IMAGE_FLAG_CONTINUES_BELOW : 0u);
      image_buffer db = strips.record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
      db.data = strips.line(y0);
      db.height = y1 - y0;
      f(&db, &sb, &params);
    }
    const ptrdiff_t off = first_difference(strips, whole);
    ASSERT_EQ(off, -1) << w << "x" << h << " strips " << cuts.size() - 1 << ": "
                       << describe_difference(strips, whole, off) << rng;
  }
}

// A destination of 16 MiB or more whose first line and pitch are multiples
// of 32 is streamed where the rows' table says so (whole cache lines of
// each tile line, the partial ones at the seams through the cache; the
// planar outputs on every set of rows, "RGB3" and "RGB4" on the AVX-512
// ones, which the portable module hands out here); strips of half its
// height are below that size and take ordinary stores. Both write the
// same bytes: every output, widths whose last tile overlaps the one
// before, pitches a multiple of 64 or 32 bytes off one, planes a multiple
// of 32 bytes apart or not, bottom-up and top-down.
TEST(GradientDemosaicConformance, StreamedFrameEqualsStripsOfOrdinaryStores) {
  struct large_case {
    uint32_t src_code, dst_code;
    int w, h;
    int padding, plane_padding;
    bool top_down;
  };
  const large_case cases[] = {
      {code("RG16"), code("RGB6"), 2062, 1032, 48, 0, true},   // pitch 16544 = 64 x 258.5
      {code("RG16"), code("RGB6"), 2048, 1026, 0, 0, false},  // every tile line whole cache lines
      {code("RGGB"), code("RGB3"), 2398, 2400, 6, 0, true},    // pitch 7200, the last tile overlapping
      {code("GB16"), code("RGB4"), 2050, 2048, 24, 0, false},
      {code("BY8 "), code("YUGp"), 1804, 1560, 8, 32, true},
      {code("BA81"), code("YUfp"), 1430, 1000, 8, 20, true},    // planes not 32-byte multiples apart
  };
  test_rng rng;
  for (const large_case& c : cases) {
    const bool sixteen = deep(c.src_code);
    guarded_image src(image_layout{.width = c.w, .height = c.h, .bytes_per_pixel = sixteen ? 2 : 1},
                      c.src_code);
    fill_mosaic(src, rng, sixteen);
    image_layout dl{.width = c.w, .height = c.h, .bytes_per_pixel = bytes_of(c.dst_code),
                    .planes = planes_of(c.dst_code)};
    dl.padding = c.padding;
    dl.plane_padding = c.plane_padding;
    dl.guard_at_start = true;
    guarded_image whole(dl, c.dst_code), strips(dl, c.dst_code);
    ASSERT_EQ(whole.pitch() % 32, 0);
    ASSERT_GE(uint64_t(c.w) * uint64_t(c.h) * uint64_t(bytes_of(c.dst_code) * planes_of(c.dst_code)),
              uint64_t(16) << 20);
    const demosaic_params params = random_params(rng, c.dst_code == code("YUfp"));
    const transform_by_gradient_fn f = filter_for(whole.type(), src.type());
    ASSERT_NE(f, nullptr);
    const uint32_t dst_flags = c.top_down ? TAVRIX_IMAGE_FLAG_TOP_DOWN : 0u;
    const image_buffer s_rec = src.record(0);
    image_buffer d_rec = whole.record(dst_flags);
    f(&d_rec, &s_rec, &params);
    // Two strips; a bottom-up strip's lines lie below the ones before it.
    const int half = (c.h / 2) & ~1;
    for (const auto& [y0, y1] : {std::pair{0, half}, std::pair{half, c.h}}) {
      image_buffer sb = s_rec;
      sb.data = src.line(y0);
      sb.height = y1 - y0;
      sb.flags = (y0 > 0 ? TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE : 0u) |
                 (y1 < c.h ? TAVRIX_IMAGE_FLAG_CONTINUES_BELOW : 0u);
      image_buffer db = strips.record(dst_flags);
      db.data = strips.line(c.top_down ? y0 : c.h - y1);
      db.height = y1 - y0;
      f(&db, &sb, &params);
    }
    const ptrdiff_t off = first_difference(strips, whole);
    ASSERT_EQ(off, -1) << c.w << "x" << c.h << " code " << std::hex << c.src_code << " -> "
                       << c.dst_code << std::dec << ": " << describe_difference(strips, whole, off)
                       << rng;
  }
}

// Any 8- or 16-bit Bayer source to the five outputs, an even source width
// of at least 16 and at least 8 lines; only the 0x400 bit counts (for the
// AVX2 module; the portable module takes no bit into account).
TEST(GradientDemosaicConformance, GetterRules) {
  const bool any_bits = !tavrix::test::module_needs_avx2_bit();
  const filter_getter g = getter();
  ASSERT_NE(g, nullptr);
  const image_type rgb6{code("RGB6"), 16, 8, 0};
  const image_type ok_src{code("RG16"), 16, 8, 0};
  const void* const filter = g(&rgb6, &ok_src, TAVRIX_CPU_FEATURE_AVX2);
  ASSERT_NE(filter, nullptr);
  constexpr int32_t big = 2147483647;
  struct getter_case {
    image_type dst, src;
    int32_t cpu;
    bool accepted;
  };
  const getter_case cases[] = {
      {{code("RGB3"), 0, 0, 0}, {code("BY8 "), 16, 8, 0}, 0x400, true},
      {{code("RGB4"), -1, -1, 0}, {code("BA81"), 18, 9, 0}, 0x400, true},
      {{code("YUGp"), 16, 8, 0}, {code("GRBG"), big - 1, big, 0}, -1, true},
      {{code("YUfp"), 16, 8, 0}, {code("BA16"), 16, 8, 0}, 0x401, true},
      {{code("RGB6"), 16, 8, 0}, {code("RGGB"), 16, 8, 0}, 0x400, true},
      {{code("RGB6"), 16, 8, 0}, {code("RG16"), 16, 8, 0}, 0x3ff, any_bits},
      {{code("RGB6"), 16, 8, 0}, {code("RG16"), 16, 8, 0}, ~0x400, any_bits},
      {{code("RGB6"), 16, 8, 0}, {code("RG16"), 14, 8, 0}, 0x400, false},
      {{code("RGB6"), 16, 8, 0}, {code("RG16"), 17, 8, 0}, 0x400, false},
      {{code("RGB6"), 16, 8, 0}, {code("RG16"), 16, 7, 0}, 0x400, false},
      {{code("RGB6"), 16, 8, 0}, {code("RG16"), -16, 8, 0}, 0x400, false},
      {{code("RGB6"), 16, 8, 0}, {code("RG16"), 16, -8, 0}, 0x400, false},
      {{code("RGB6"), 16, 8, 0}, {code("RG16"), -big - 1, 8, 0}, 0x400, false},
      {{code("YU8p"), 16, 8, 0}, {code("RG16"), 16, 8, 0}, 0x400, false},
      {{code("RGB8"), 16, 8, 0}, {code("RG16"), 16, 8, 0}, 0x400, false},
      {{code("rgb6"), 16, 8, 0}, {code("RG16"), 16, 8, 0}, 0x400, false},
      {{code("RGB6"), 16, 8, 0}, {code("Y16 "), 16, 8, 0}, 0x400, false},
      {{code("RGB6"), 16, 8, 0}, {code("RGCP"), 16, 8, 0}, 0x400, false},
      {{code("RGB6"), 16, 8, 0}, {code("YUGp"), 16, 8, 0}, 0x400, false},
  };
  for (const getter_case& c : cases)
    EXPECT_EQ(g(&c.dst, &c.src, c.cpu), c.accepted ? filter : nullptr)
        << std::hex << c.src.fourcc << " -> " << c.dst.fourcc << std::dec << " " << c.src.width
        << "x" << c.src.height << " cpu " << c.cpu;
}

// A record the getter would refuse writes nothing when it reaches the
// filter anyway (the getter saw another record): too small, odd, wrong codes.
TEST(GradientDemosaicConformance, RefusedRecordsWriteNothing) {
  test_rng rng;
  const image_type rgb4{code("RGB4"), 64, 16, 0}, rg{code("RGGB"), 64, 16, 0};
  const transform_by_gradient_fn f = filter_for(rgb4, rg);
  ASSERT_NE(f, nullptr);
  struct bad {
    uint32_t src, dst;
    int w, h;
  };
  const bad cases[] = {{code("RGGB"), code("RGB4"), 14, 16}, {code("RGGB"), code("RGB4"), 15, 16},
                       {code("RGGB"), code("RGB4"), 64, 7},  {code("Y800"), code("RGB4"), 64, 16},
                       {code("RGGB"), code("YU8p"), 64, 16}, {code("RGGB"), code("RGB8"), 64, 16}};
  for (const bad& c : cases) {
    guarded_image src(image_layout{.width = 64, .height = 16}, c.src);
    fill_mosaic(src, rng, false);
    guarded_image dst(image_layout{.width = 64, .height = 16, .bytes_per_pixel = 4}, c.dst);
    const std::vector<uint8_t> before = dst.bytes();
    image_buffer s = src.record(0);
    s.width = c.w;
    s.height = c.h;
    image_buffer d = dst.record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
    demosaic_params p{};
    f(&d, &s, &p);
    EXPECT_EQ(first_difference(dst, before), -1) << c.w << "x" << c.h;
  }
}

// ---- the worked examples of docs/gradient_demosaic.md ----

// A 16 x 8 mosaic of 16-bit or 8-bit samples from f(y, x) through the
// exported filter into `out`; returns the destination's samples as u32
// (bytes for the 8-bit formats, u16 otherwise), planes one after another.
template <typename F>
std::vector<uint32_t> convert16x8(uint32_t src_code, uint32_t dst_code, const demosaic_params& p,
                                  F f) {
  constexpr int w = 16, h = 8;
  const bool sixteen = deep(src_code);
  std::vector<uint8_t> src(size_t(w * h * 2));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint16_t v = uint16_t(f(y, x));
      if (sixteen) std::memcpy(&src[size_t(2 * (y * w + x))], &v, 2);
      else src[size_t(y * w + x)] = uint8_t(v);
    }
  const int bpp = bytes_of(dst_code), planes = planes_of(dst_code);
  std::vector<uint8_t> dst(size_t(w * h * bpp * planes));
  image_buffer s{src_code, w, h, w * (sixteen ? 2 : 1), {}, src.data(), 0, 0};
  image_buffer d{dst_code, w, h, w * bpp, {}, dst.data(), w * h * bpp, TAVRIX_IMAGE_FLAG_TOP_DOWN};
  const transform_by_gradient_fn fn = filter_for(image_type{dst_code, w, h, 0},
                                                 image_type{src_code, w, h, 0});
  if (fn == nullptr) return {};
  fn(&d, &s, &p);
  std::vector<uint32_t> out;
  const bool bytes = dst_code == code("RGB3") || dst_code == code("RGB4");
  for (size_t i = 0; i < dst.size(); i += bytes ? 1 : 2) {
    uint16_t v = dst[i];
    if (!bytes) std::memcpy(&v, &dst[i], 2);
    out.push_back(v);
  }
  return out;
}

TEST(GradientDemosaicExamples, FlatGreyStaysExact) {
  for (const uint8_t perceptual : {0, 1}) {
    demosaic_params p{};
    p.perceptual = perceptual;
    const auto out = convert16x8(code("GRBG"), code("RGB3"), p, [](int, int) { return 128; });
    ASSERT_EQ(out.size(), 16u * 8u * 3u);
    for (uint32_t v : out) ASSERT_EQ(v, 128u) << int(perceptual);
  }
}

TEST(GradientDemosaicExamples, FlatColoursOfTwelveBits) {
  for (const uint8_t perceptual : {0, 1}) {
    demosaic_params p{};
    p.significant_bits = 12;
    p.perceptual = perceptual;
    const auto out = convert16x8(code("RG16"), code("RGB6"), p, [](int y, int x) {
      return !(y & 1) && !(x & 1) ? 1000 : (y & 1) && (x & 1) ? 3000 : 2000;
    });
    ASSERT_EQ(out.size(), 16u * 8u * 4u);
    for (size_t i = 0; i < out.size(); i += 4) {
      ASSERT_EQ(out[i], 48011u) << "blue, pixel " << i / 4;
      ASSERT_EQ(out[i + 1], 32007u) << "green, pixel " << i / 4;
      ASSERT_EQ(out[i + 2], 16004u) << "red, pixel " << i / 4;
      ASSERT_EQ(out[i + 3], 65535u);
    }
  }
}

TEST(GradientDemosaicExamples, GreyIntoLumaChroma) {
  demosaic_params p{};
  p.significant_bits = 12;
  const auto out = convert16x8(code("BG16"), code("YUGp"), p, [](int, int) { return 2048; });
  ASSERT_EQ(out.size(), 16u * 8u * 3u);
  for (size_t i = 0; i < 128; ++i) {
    EXPECT_EQ(out[i], 32776u);
    EXPECT_EQ(out[128 + i], 32768u);
    EXPECT_EQ(out[256 + i], 32768u);
  }
}

TEST(GradientDemosaicExamples, VerticalEdgeWithoutFringe) {
  for (const uint8_t perceptual : {0, 1}) {
    demosaic_params p{};
    p.perceptual = perceptual;
    const auto out = convert16x8(code("RGGB"), code("RGB3"), p,
                                 [](int, int x) { return x < 8 ? 40 : 200; });
    ASSERT_EQ(out.size(), 16u * 8u * 3u);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x)
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(out[size_t(3 * (16 * y + x) + k)], x < 8 ? 40u : 200u) << y << "," << x;
  }
}

TEST(GradientDemosaicExamples, SingleRedSample) {
  demosaic_params p{};
  const auto out = convert16x8(code("RGGB"), code("RGB4"), p,
                               [](int y, int x) { return y == 4 && x == 6 ? 255 : 0; });
  ASSERT_EQ(out.size(), 16u * 8u * 4u);
  auto px = [&](int y, int x) {
    const size_t i = size_t(4 * (16 * y + x));
    return std::vector<uint32_t>{out[i + 2], out[i + 1], out[i]};  // red, green, blue
  };
  // Every weighted mean near the sample takes nearly all its weight from
  // the pair without it: the sample stays on its pixel.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x)
      EXPECT_EQ(px(y, x), (y == 4 && x == 6 ? std::vector<uint32_t>{255, 128, 128}
                                             : std::vector<uint32_t>{0, 0, 0}))
          << y << "," << x;
}

}  // namespace
}  // namespace tavrix::test
