// SPDX-License-Identifier: MIT
// Planar YUV to RGB: every kernel and entry point against the per-pixel
// models, inside guard pages, plus the worked examples and exhaustive sweeps
// of the pixel arithmetic.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "yuv_to_rgb/yuv_to_rgb_filter.h"
#include "image/image.h"
#include "reference/yuv_to_rgb_ref.h"
#include "support/guarded_image.h"
#include "yuv_to_rgb/yuv_to_rgb.h"

namespace tavrix::test {
namespace {

using filter_fn = void (*)(image_buffer* dst, const image_buffer* src);

// One row over a whole image through the line loop, top-down: a row of the
// table (plain or streaming) or the per-pixel row of the format, with the
// size the entry point would take (the source's for "YU8p", the
// destination's for "YUGp").
enum class row_kind { plain, streaming, pixels };

template <yuv_output Out, row_kind Kind>
void through_lines(image_buffer* dst, const image_buffer* src) {
  const bool yugp = Out == yuv_output::rgb6;
  yuv_plan plan{};
  plan.row = Kind == row_kind::pixels ? yuv_pixel_rows[int(Out)]
                                      : yuv_rows_avx2.row[int(Out)][Kind == row_kind::streaming];
  plan.out = {dst->data, dst->pitch, 0, 1};
  plan.src = src->data;
  plan.src_pitch = src->pitch;
  plan.plane_offset = src->plane_offset;
  plan.width = yugp ? dst->width : src->width;
  plan.height = yugp ? dst->height : src->height;
  yuv_lines(plan);
  if (Kind == row_kind::streaming) _mm_sfence();
}

// One way into the pixels: an entry point or a kernel, with what it needs.
struct variant {
  const char* name;
  filter_fn fn;
  filter_fn model;
  int pixel_bytes;        // of the destination
  int min_width;          // narrowest line it takes
  bool needs_alignment;   // destination data and pitch multiples of 32
};

const variant kernels[] = {
    {"yu8p_to_rgb3_plain", through_lines<yuv_output::rgb3, row_kind::plain>, ref_yu8p_to_rgb3, 3,
     16, false},
    {"yu8p_to_rgb3_pixels", through_lines<yuv_output::rgb3, row_kind::pixels>, ref_yu8p_to_rgb3, 3,
     1, false},
    {"yu8p_to_rgb4_plain", through_lines<yuv_output::rgb4, row_kind::plain>, ref_yu8p_to_rgb4, 4,
     32, false},
    {"yu8p_to_rgb4_streaming", through_lines<yuv_output::rgb4, row_kind::streaming>,
     ref_yu8p_to_rgb4, 4, 32, true},
    {"yu8p_to_rgb4_pixels", through_lines<yuv_output::rgb4, row_kind::pixels>, ref_yu8p_to_rgb4, 4,
     1, false},
    {"yugp_to_rgb6_plain", through_lines<yuv_output::rgb6, row_kind::plain>, ref_yugp_to_rgb6, 8, 8,
     false},
    {"yugp_to_rgb6_streaming", through_lines<yuv_output::rgb6, row_kind::streaming>,
     ref_yugp_to_rgb6, 8, 8, true},
    {"yugp_to_rgb6_pixels", through_lines<yuv_output::rgb6, row_kind::pixels>, ref_yugp_to_rgb6, 8,
     1, false},
};
const variant entry_points[] = {
    {"yu8p_to_rgb3", yu8p_to_rgb3, ref_yu8p_to_rgb3, 3, 1, false},
    {"yu8p_to_rgb4", yu8p_to_rgb4, ref_yu8p_to_rgb4, 4, 1, false},
    {"yugp_to_rgb6", yugp_to_rgb6, ref_yugp_to_rgb6, 8, 1, false},
};

bool is_yugp(const variant& v) { return v.pixel_bytes == 8; }

std::vector<variant> kernels_where(bool yugp) {
  std::vector<variant> out;
  for (const variant& v : kernels)
    if (is_yugp(v) == yugp) out.push_back(v);
  return out;
}

// A destination whose first line and pitch are 32-byte aligned: flush
// against the front guard (negative pitches put the last line there; the
// first line then lies a multiple of the pitch above it).
void make_stream_aligned(image_layout& l) {
  l.pitch_multiple_of_32 = true;
  l.guard_at_start = true;
  l.slack = 0;
}

std::string record_bytes(const image_buffer& b) {
  return std::string(reinterpret_cast<const char*>(&b), sizeof b);
}

// Runs v.fn into `got` and v.model into `want` (same layout, same canary)
// from one random source and expects identical mappings, an untouched
// source and unchanged records.
testing::AssertionResult matches_model(const variant& v, const image_layout& src_layout,
                                       const image_layout& dst_layout, uint32_t src_flags,
                                       uint32_t dst_flags, test_rng& rng) {
  guarded_image src(src_layout, is_yugp(v) ? fourcc("YUGp") : fourcc("YU8p"));
  src.fill_random(rng);
  const uint32_t dst_code = v.pixel_bytes == 3 ? fourcc("RGB3")
                            : v.pixel_bytes == 4 ? fourcc("RGB4")
                                                 : fourcc("RGB6");
  guarded_image got(dst_layout, dst_code), want(dst_layout, dst_code);
  const std::vector<uint8_t> src_bytes = src.bytes();
  const image_buffer s = src.record(src_flags);
  image_buffer g = got.record(dst_flags), w = want.record(dst_flags);
  const std::string s0 = record_bytes(s), g0 = record_bytes(g);
  v.fn(&g, &s);
  v.model(&w, &s);
  if (record_bytes(s) != s0 || record_bytes(g) != g0)
    return testing::AssertionFailure() << v.name << " changed a record";
  if (const ptrdiff_t off = first_difference(src, src_bytes); off >= 0)
    return testing::AssertionFailure() << v.name << " wrote into the source at "
                                       << src.locate(size_t(off));
  if (const ptrdiff_t off = first_difference(got, want); off >= 0)
    return testing::AssertionFailure()
           << v.name << " src " << src_layout.describe() << ": "
           << describe_difference(got, want, off);
  return testing::AssertionSuccess();
}

// Source and destination layouts for a w x h conversion, with the record
// sizes that do not govern set to unrelated values.
struct case_layouts {
  image_layout src, dst;
};

case_layouts random_case(test_rng& rng, const variant& v, int w, int h, bool aligned) {
  case_layouts c{random_layout(rng, w, h, is_yugp(v) ? 2 : 1, 3),
                 random_layout(rng, w, h, v.pixel_bytes, 1)};
  if (aligned) make_stream_aligned(c.dst);
  // The 8-bit filters take the size from the source, the 16-bit one from
  // the destination; the other record's width and height have no say.
  image_layout& ignored = is_yugp(v) ? c.src : c.dst;
  ignored.width_override = rng.pick({0, 1, 31, w + 9, INT_MAX});
  ignored.height_override = rng.pick({0, 1, h + 3, 1000});
  return c;
}

// Random flags: the three defined bits and others, none of which the 8-bit
// filters read; for "RGB6" the top-down bit of the destination decides the
// line order.
uint32_t random_flags(test_rng& rng) { return rng.bits32(); }

// Every width from 1 to 300 (lines narrower than one block and every
// residue of the 8-, 16-, 32- and 128-pixel steps), then a few wide lines,
// each with random layouts, flags and record sizes; about a third of the
// destinations are aligned for non-temporal stores.
TEST(YuvToRgb, EntryPointsMatchModel) {
  test_rng rng;
  for (const variant& v : entry_points) {
    for (int w = 1; w <= 300; ++w) {
      const int h = rng.range(1, 3);
      const case_layouts c = random_case(rng, v, w, h, rng.chance(0.35));
      ASSERT_TRUE(matches_model(v, c.src, c.dst, random_flags(rng), random_flags(rng), rng))
          << "w=" << w << " h=" << h << rng;
    }
    for (int i = 0; i < 6; ++i) {
      const int w = rng.range(1000, 4200), h = rng.range(1, 2);
      const case_layouts c = random_case(rng, v, w, h, rng.chance(0.5));
      ASSERT_TRUE(matches_model(v, c.src, c.dst, random_flags(rng), random_flags(rng), rng))
          << "w=" << w << " h=" << h << rng;
    }
  }
}

struct yu8p_example {
  uint8_t y, u, v, b, g, r;
};
const yu8p_example yu8p_examples[] = {
    {128, 128, 128, 129, 128, 128},  // mid-grey: blue's offset is truncated to 221
    {0, 128, 128, 1, 0, 0},          {255, 128, 128, 255, 255, 255},
    {0, 0, 0, 0, 131, 0},            {255, 255, 255, 255, 124, 255},
    {100, 200, 50, 225, 130, 0},
};

struct yugp_example {
  uint16_t y, u, v, b, g, r;
};
const yugp_example yugp_examples[] = {
    {32768, 32768, 32768, 32768, 32768, 32768},
    {0, 0, 0, 0, 34669, 0},
    {65535, 65535, 65535, 65535, 30868, 65535},
    {0, 32768, 32768, 0, 0, 0},
    {65535, 32768, 32768, 65535, 65535, 65535},
    {100, 32768, 34268, 100, 0, 2204},  // 2204.5 goes to the even neighbour
    // 500 * 1.403f is exactly 701.5 in single precision, so 801.5 rounds to
    // 802; in double precision the sum would stay below 801.5.
    {100, 32768, 33268, 100, 0, 802},
    {1000, 40000, 20000, 13801, 7629, 0},
};

// A w x 1 source whose pixel x is example x mod n, in every plane.
template <typename T, typename E, size_t N>
guarded_image example_source(const E (&examples)[N], int w) {
  image_layout l;
  l.width = w;
  l.height = 1;
  l.bytes_per_pixel = sizeof(T);
  l.planes = 3;
  guarded_image src(l);
  src.fill<T>([&](int k, int, int x) {
    const E& e = examples[size_t(x) % N];
    return T(k == 0 ? e.y : k == 1 ? e.u : e.v);
  });
  return src;
}

// The worked examples, through the model and through every kernel and entry
// point, at a width that ends in an overlapping block and, for the entry
// points, at one narrower than a block.
TEST(YuvToRgb, WorkedExamples) {
  for (const yu8p_example& e : yu8p_examples) {
    const ref_bgr8 p = ref_yu8p_pixel(e.y, e.u, e.v);
    EXPECT_EQ((std::array<int, 3>{p.b, p.g, p.r}), (std::array<int, 3>{e.b, e.g, e.r}))
        << "model, Y U V " << int(e.y) << " " << int(e.u) << " " << int(e.v);
  }
  for (const yugp_example& e : yugp_examples) {
    const ref_bgr16 p = ref_yugp_pixel(e.y, e.u, e.v);
    EXPECT_EQ((std::array<int, 3>{p.b, p.g, p.r}), (std::array<int, 3>{e.b, e.g, e.r}))
        << "model, Y U V " << e.y << " " << e.u << " " << e.v;
  }
  std::vector<variant> all(std::begin(entry_points), std::end(entry_points));
  all.insert(all.end(), std::begin(kernels), std::end(kernels));
  for (const variant& v : all)
    for (const int w : {5, 41}) {
      if (w < v.min_width) continue;
      image_layout l;
      l.width = w;
      l.height = 1;
      l.bytes_per_pixel = v.pixel_bytes;
      l.pitch_multiple_of_32 = true;
      l.guard_at_start = true;
      guarded_image dst(l);
      image_buffer d = dst.record(image_flag_top_down);
      if (is_yugp(v)) {
        guarded_image src = example_source<uint16_t>(yugp_examples, w);
        const image_buffer s = src.record();
        v.fn(&d, &s);
        const auto* out = dst.line_as<uint16_t>(0);
        for (int x = 0; x < w; ++x) {
          const yugp_example& e = yugp_examples[size_t(x) % std::size(yugp_examples)];
          ASSERT_EQ((std::array<int, 4>{out[4 * x], out[4 * x + 1], out[4 * x + 2], out[4 * x + 3]}),
                    (std::array<int, 4>{e.b, e.g, e.r, 65535}))
              << v.name << " w=" << w << " pixel " << x;
        }
      } else {
        guarded_image src = example_source<uint8_t>(yu8p_examples, w);
        const image_buffer s = src.record();
        v.fn(&d, &s);
        const uint8_t* out = dst.line(0);
        for (int x = 0; x < w; ++x) {
          const yu8p_example& e = yu8p_examples[size_t(x) % std::size(yu8p_examples)];
          const uint8_t* px = out + v.pixel_bytes * x;
          const std::array<int, 4> got{px[0], px[1], px[2], v.pixel_bytes == 4 ? px[3] : 255};
          ASSERT_EQ(got, (std::array<int, 4>{e.b, e.g, e.r, 255}))
              << v.name << " w=" << w << " pixel " << x;
        }
      }
    }
}

// A 256 x 256 source with U = x and V = y holds every chroma pair; with all
// 256 luma values every (Y, U, V) triple passes through every 8-bit kernel.
TEST(YuvToRgb, EveryYu8pTripleMatchesModel) {
  image_layout sl;
  sl.width = 256;
  sl.height = 256;
  sl.planes = 3;
  guarded_image src(sl);
  const std::vector<variant> yu8p_kernels = kernels_where(false);
  std::vector<guarded_image> got, want;
  for (const variant& v : yu8p_kernels) {
    image_layout dl;
    dl.width = 256;
    dl.height = 256;
    dl.bytes_per_pixel = v.pixel_bytes;
    dl.guard_at_start = true;  // 32-byte aligned lines for the streaming kernel
    got.emplace_back(dl);
    want.emplace_back(dl);
  }
  const image_buffer s = src.record();
  for (int luma = 0; luma < 256; ++luma) {
    src.fill<uint8_t>([&](int k, int y, int x) { return uint8_t(k == 0 ? luma : k == 1 ? x : y); });
    for (size_t i = 0; i < yu8p_kernels.size(); ++i) {
      image_buffer g = got[i].record(), w = want[i].record();
      yu8p_kernels[i].fn(&g, &s);
      yu8p_kernels[i].model(&w, &s);
      const ptrdiff_t off = first_difference(got[i], want[i]);
      ASSERT_EQ(off, -1) << yu8p_kernels[i].name << " Y=" << luma << ": "
                         << describe_difference(got[i], want[i], off);
    }
  }
}

// Every V value (U a permutation of them) against a range of luma values,
// through the three 16-bit kernels: the rounding ties and both clamps of
// every channel occur many times over.
TEST(YuvToRgb, Yugp16BitChromaSweepsMatchModel) {
  image_layout sl;
  sl.width = 256;
  sl.height = 256;
  sl.bytes_per_pixel = 2;
  sl.planes = 3;
  guarded_image src(sl);
  image_layout dl = sl;
  dl.planes = 1;
  dl.bytes_per_pixel = 8;
  dl.guard_at_start = true;
  test_rng rng;
  const image_buffer s = src.record();
  for (const int luma : {0, 1, 100, 1000, 20000, 32767, 32768, 45001, 65534, 65535,
                         rng.range(0, 65535), rng.range(0, 65535)})
    for (const bool swap : {false, true}) {
      src.fill<uint16_t>([&](int k, int y, int x) {
        const uint16_t sweep = uint16_t(256 * y + x);
        const uint16_t scrambled = uint16_t(sweep * 40503u + 12345u);  // odd factor: a permutation
        if (k == 0) return uint16_t(luma);
        return (k == 1) != swap ? scrambled : sweep;
      });
      for (const variant& v : kernels_where(true)) {
        guarded_image got(dl), want(dl);
        image_buffer g = got.record(image_flag_top_down), w = want.record(image_flag_top_down);
        v.fn(&g, &s);
        v.model(&w, &s);
        const ptrdiff_t off = first_difference(got, want);
        ASSERT_EQ(off, -1) << v.name << " Y=" << luma << " swap=" << swap << ": "
                           << describe_difference(got, want, off);
      }
    }
}

// Widths or heights of zero or less convert nothing: no byte of the
// destination mapping changes (and the 16-bit filter does not move its view
// for a bottom-up destination of height 0).
TEST(YuvToRgb, EmptySizesConvertNothing) {
  const struct {
    int width, height;
  } sizes[] = {{0, 2}, {-1, 2}, {INT_MIN, 2}, {40, 0}, {40, -3}, {40, INT_MIN}, {0, 0}};
  test_rng rng;
  for (const variant& v : entry_points)
    for (const auto& size : sizes)
      for (const uint32_t flags : {0u, image_flag_top_down}) {
        guarded_image src(random_layout(rng, 40, 2, is_yugp(v) ? 2 : 1, 3));
        guarded_image dst(random_layout(rng, 40, 2, v.pixel_bytes, 1));
        src.fill_random(rng);
        dst.fill_random(rng);
        const auto src_bytes = src.bytes(), dst_bytes = dst.bytes();
        image_buffer d = dst.record(flags), s = src.record();
        image_buffer& governing = is_yugp(v) ? d : s;
        governing.width = size.width;
        governing.height = size.height;
        const image_buffer d0 = d;
        v.fn(&d, &s);
        EXPECT_EQ(first_difference(dst, dst_bytes), -1)
            << v.name << " " << size.width << "x" << size.height << " flags " << flags;
        EXPECT_EQ(first_difference(src, src_bytes), -1) << v.name;
        EXPECT_EQ(record_bytes(d), record_bytes(d0)) << v.name;
      }
}

// Picture line y is source line y; with image_flag_top_down clear it lands
// in buffer line h - 1 - y.
TEST(YuvToRgb, Rgb6TopDownFlagDecidesLineOrder) {
  for (const uint32_t flags : {0u, image_flag_top_down, image_flag_top_down | 0xF0u, 0x3u})
    for (const int w : {3, 9}) {
      image_layout sl;
      sl.width = w;
      sl.height = 3;
      sl.bytes_per_pixel = 2;
      sl.planes = 3;
      image_layout dl = sl;
      dl.bytes_per_pixel = 8;
      dl.planes = 1;
      guarded_image src(sl), dst(dl);
      src.fill<uint16_t>([](int k, int y, int) { return uint16_t(k == 0 ? 1000 * (y + 1) : 32768); });
      image_buffer d = dst.record(flags);
      const image_buffer s = src.record();
      yugp_to_rgb6(&d, &s);
      const bool top_down = (flags & image_flag_top_down) != 0;
      for (int y = 0; y < 3; ++y) {
        const uint16_t* out = dst.line_as<uint16_t>(top_down ? y : 2 - y);
        const uint16_t luma = uint16_t(1000 * (y + 1));
        for (int x = 0; x < w; ++x)
          ASSERT_EQ((std::array<int, 4>{out[4 * x], out[4 * x + 1], out[4 * x + 2], out[4 * x + 3]}),
                    (std::array<int, 4>{luma, luma, luma, 65535}))
              << "flags " << flags << " w=" << w << " picture line " << y << " pixel " << x;
      }
    }
}

}  // namespace
}  // namespace tavrix::test
