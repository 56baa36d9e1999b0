// SPDX-License-Identifier: MIT
// Edge-directed Bayer demosaic: the choice of matrix path and the whole
// filter against the per-pixel model, inside guard pages. (Every row
// against the model: variant_check_test.cc.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "edge_demosaic/edge_demosaic.h"
#include "edge_demosaic/edge_demosaic_filter.h"
#include "image/image.h"
#include "reference/edge_demosaic_ref.h"
#include "support/built_module.h"
#include "support/edge_demosaic_samples.h"
#include "support/guarded_image.h"
#include "tavrix/img_filter.h"

namespace tavrix::test {
namespace {
#if defined(__x86_64__)
// The library's own entry points and rows: x86-64 (the AVX2 module).

constexpr uint32_t bayer8_codes[] = {fourcc("BY8 "), fourcc("BA81"), fourcc("RGGB"),
                                     fourcc("GRBG"), fourcc("GBRG")};

// ---- random data steered to the rules' hard cases -------------------------

void fill_hard(test_rng& rng, guarded_image& img) {
  const hard_bytes gen(rng);
  img.fill<uint8_t>([&](int, int, int) { return gen(rng); });
}

// ---- the choice of matrix path --------------------------------------------

// Matrices on either side of the limit of the narrow (byte pair) path: a
// coefficient of 127 or -128 fits a signed byte, 128 and -129 do not; the
// green and blue coefficients of a row may add up to 128 (positive or
// negative) but not 129, where 255 times the pair leaves i16. On pixels of
// mostly 0 and 255, a matrix wrongly taken for narrow saturates where the
// lanes wrap, and one wrongly refused still has to give the same bytes:
// every matrix goes through the i16 rows and through the rows the context
// chooses.
TEST(EdgeKernelMatrix, RowsAtTheLimitOfTheBytePairs) {
  const int16_t rows[][3] = {
      {127, 0, 0},     {-128, 0, 0},  {128, 0, 0},     {-129, 0, 0},    {0, 64, 64},
      {0, 65, 64},     {0, -64, -64}, {0, -65, -64},   {127, 127, 1},   {127, 1, 127},
      {-128, -128, 0}, {0, 127, 127}, {0, -128, -128}, {127, 64, -128}, {-1, 128, 0},
      {96, -16, -16},
  };
  test_rng rng;
  for (const auto& row : rows)
    for (unsigned phase = 0; phase < 4; ++phase) {
      color_transform_params params{};
      // The row under test in a place that moves with the phase; the
      // others are the identity's.
      for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 3; ++j)
          params.matrix[3 * r + j] = r == int(phase % 3) ? row[j] : int16_t(j == r ? 64 : 0);
      params.apply_matrix = 1;
      edge_context ctx;
      build_edge_context(ctx, params);
      ASSERT_NE(ctx.matrix_path, edge_matrix_path::none);
      const int w = 100;
      std::vector<guarded_region> lines;
      for (int i = 0; i < 3; ++i) {
        lines.emplace_back(size_t(w), true);
        for (int x = 0; x < w; ++x)
          lines.back().data()[x] =
              rng.chance(0.8) ? uint8_t(rng.pick({0, 255})) : uint8_t(rng.bits32());
      }
      for (const edge_matrix_path path : {edge_matrix_path::i16_lanes, ctx.matrix_path})
        for (const bool rgb4 : {true, false}) {
          const edge_row fn = rgb4 ? edge_rows_avx2.rgb4[0][int(path)][0][phase]
                                   : edge_rows_avx2.rgb3[int(path)][0][phase];
          const int bpp = rgb4 ? 4 : 3;
          const size_t out_bytes = size_t(w * bpp + 64);
          guarded_region got(out_bytes, false);
          std::vector<uint8_t> want(out_bytes);
          const edge_line_job job{lines[0].data(), lines[1].data(), lines[2].data(), got.data()};
          fn(&ctx, job, w);
          edge_line_job model_job = job;
          model_job.out = want.data();
          ref::ref_edge_kernel(params, phase, rgb4, model_job, w);
          for (int i = 0; i < (w - 1) * bpp; ++i)
            ASSERT_EQ(int(got.data()[i]), int(want[i]))
                << (rgb4 ? "RGB4" : "RGB3") << " path " << int(path) << " phase " << phase
                << " row " << row[0] << " " << row[1] << " " << row[2] << " pixel " << i / bpp
                << " byte " << i % bpp << rng;
        }
    }
}

// ---- the whole filter ------------------------------------------------------

struct frame_case {
  uint32_t src_code = fourcc("RGGB");
  uint32_t dst_code = fourcc("RGB4");
  int width = 36, height = 4;
  uint32_t src_flags = 0, dst_flags = image_flag_top_down;
  bool aligned_dst = false;
  bool dst_height_zero = false;
};

std::string describe(const frame_case& c) {
  auto code = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  return code(c.src_code) + "->" + code(c.dst_code) + " " + std::to_string(c.width) + "x" +
         std::to_string(c.height) + " src_flags=" + std::to_string(c.src_flags) +
         " dst_flags=" + std::to_string(c.dst_flags) + (c.aligned_dst ? " aligned" : "") +
         (c.dst_height_zero ? " dst_height=0" : "");
}

// Runs the filter and the model on identical destinations and compares the
// whole mappings; the source must come out untouched. Lines above and below
// the source exist only under their flags.
void expect_matches_model(test_rng& rng, const frame_case& c, const color_transform_params& params,
                          image_layout src_layout) {
  src_layout.width = c.width;
  src_layout.height = c.height;
  src_layout.bytes_per_pixel = 1;
  src_layout.lines_above = (c.src_flags & image_flag_continues_above) ? 1 : 0;
  src_layout.lines_below = (c.src_flags & image_flag_continues_below) ? 1 : 0;
  guarded_image src(src_layout, c.src_code);
  fill_hard(rng, src);

  const int bpp = c.dst_code == fourcc("RGB3") ? 3 : 4;
  image_layout dl = random_layout(rng, c.width, c.height, bpp);
  if (c.aligned_dst) {
    dl.pitch_multiple_of_32 = true;
    dl.guard_at_start = true;
    dl.slack = 0;
  }
  if (c.dst_height_zero) dl.height_override = 0;
  guarded_image got(dl, c.dst_code), want(dl, c.dst_code);

  const auto src_before = src.bytes();
  image_buffer src_rec = src.record(c.src_flags);
  image_buffer got_rec = got.record(c.dst_flags), want_rec = want.record(c.dst_flags);
  const image_buffer got_rec_before = got_rec;
  transform_by_edge(&got_rec, &src_rec, &params);
  ref::ref_transform_by_edge(&want_rec, &src_rec, &params);

  const ptrdiff_t off = first_difference(got, want);
  ASSERT_EQ(off, -1) << describe(c) << "; " << describe_difference(got, want, off)
                     << "; source " << src_layout.describe() << rng;
  ASSERT_EQ(first_difference(src, src_before), -1) << "source written; " << describe(c) << rng;
  ASSERT_EQ(std::memcmp(&got_rec, &got_rec_before, sizeof got_rec), 0)
      << "destination record written; " << describe(c);
}

frame_case random_frame_case(test_rng& rng) {
  frame_case c;
  c.src_code = bayer8_codes[rng.range(0, 4)];
  c.dst_code = rng.chance(0.5) ? fourcc("RGB4") : fourcc("RGB3");
  c.width = rng.chance(0.9) ? 2 * rng.range(18, 100) : rng.pick({1026, 2050, 4096});
  c.height = c.width > 1000 ? rng.range(4, 6) : rng.pick({4, 5, 6, 7, rng.range(8, 21)});
  c.src_flags = uint32_t(rng.range(0, 3));
  c.dst_flags = rng.chance(0.5) ? image_flag_top_down : 0;
  // Bits that mean nothing here: continuation bits on the destination,
  // top-down on the source, and the unused high bits.
  if (rng.chance(0.3)) c.src_flags |= rng.bits32() & ~3u;
  if (rng.chance(0.3)) c.dst_flags |= rng.bits32() & ~image_flag_top_down;
  c.aligned_dst = rng.chance(0.4);
  c.dst_height_zero = rng.chance(0.05);
  return c;
}

TEST(TransformByEdge, MatchesModelOverRandomFrames) {
  test_rng rng;
  // The smallest frame the getter accepts first, then random ones.
  for (uint32_t dst_code : {fourcc("RGB4"), fourcc("RGB3")})
    for (bool aligned : {true, false}) {
      frame_case c;
      c.dst_code = dst_code;
      c.aligned_dst = aligned;
      expect_matches_model(rng, c, random_params(rng), random_layout(rng, 36, 4, 1));
    }
  for (int i = 0; i < 400; ++i) {
    const frame_case c = random_frame_case(rng);
    expect_matches_model(rng, c, random_params(rng), random_layout(rng, c.width, c.height, 1));
    if (HasFatalFailure()) return;
  }
}

// A missing neighbour line placed in a guard page: the filter must mirror
// instead of reading it. Every flag pair, both pitch signs, the guard on
// either side (for each absent line one of the four placements puts it
// inside the guard).
TEST(TransformByEdge, NeighbourLinesAreReadOnlyUnderTheirFlags) {
  test_rng rng;
  for (uint32_t flags = 0; flags < 4; ++flags)
    for (bool negative : {false, true})
      for (bool guard_at_start : {false, true})
        for (int height : {4, 7}) {
          frame_case c;
          c.width = 2 * rng.range(18, 60);
          c.height = height;
          c.src_flags = flags;
          c.src_code = bayer8_codes[rng.range(0, 4)];
          c.dst_code = rng.chance(0.5) ? fourcc("RGB4") : fourcc("RGB3");
          image_layout l;
          l.negative_pitch = negative;
          l.guard_at_start = guard_at_start;
          l.padding = rng.range(0, 9);
          expect_matches_model(rng, c, random_params(rng), l);
        }
}

// On a uniform picture every pixel interpolates to (c, c, c), so each
// matrix row sees the sum (k0 + k1 + k2) * c. Rows 0, 1, 2 give red, green,
// blue. Sums outside i16 wrap modulo 2^16, like the lanes.
TEST(TransformByEdge, MatrixSumsAtTheClamp) {
  struct clamp_case {
    int c;
    int16_t rows[9];
    uint8_t r, g, b;
  };
  const clamp_case cases[] = {
      {1, {16383, 0, 0, 16320, 0, 0, 16319, 0, 0}, 255, 255, 254},  // 255.98 and 255 and 254.98
      {1, {-1, 0, 0, 64, 0, 0, 63, 0, 0}, 0, 1, 0},  // -1 shifts to -1, clamps to 0
      {127, {64, 65, 0, 64, 64, 0, 0, 0, -1}, 255, 254, 0},  // 16383, 16256, -127
      {255, {64, 0, 0, 0, 64, 1, 0, 0, -64}, 255, 255, 0},  // 16320, 16575, -16320
      {255, {200, 0, 0, -200, 0, 0, 0, 0, 0}, 0, 227, 0},  // 51000 wraps to -14536, -51000 to 14536
  };
  for (const clamp_case& cc : cases)
    for (uint32_t dst_code : {fourcc("RGB4"), fourcc("RGB3")})
      for (int shift : {0, 4}) {
        image_layout sl;
        sl.width = 40;
        sl.height = 4;
        guarded_image src(sl, fourcc("GRBG"));
        src.fill<uint8_t>([&](int, int, int) { return uint8_t(cc.c); });
        color_transform_params p{};
        std::memcpy(p.matrix, cc.rows, sizeof cc.rows);
        p.apply_matrix = 1;
        const int bpp = dst_code == fourcc("RGB4") ? 4 : 3;
        image_layout dl;
        dl.width = 40;
        dl.height = 4;
        dl.bytes_per_pixel = bpp;
        dl.pitch_multiple_of_32 = true;
        dl.guard_at_start = true;
        dl.slack = shift;
        guarded_image dst(dl, dst_code);
        image_buffer d = dst.record(image_flag_top_down);
        const image_buffer s = src.record();
        transform_by_edge(&d, &s, &p);
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 40; ++x) {
            const uint8_t* px = dst.line(y) + x * bpp;
            ASSERT_EQ(int(px[0]), cc.b) << "c=" << cc.c << " x=" << x << " y=" << y;
            ASSERT_EQ(int(px[1]), cc.g) << "c=" << cc.c << " x=" << x << " y=" << y;
            ASSERT_EQ(int(px[2]), cc.r) << "c=" << cc.c << " x=" << x << " y=" << y;
          }
      }
}

// With the matrix switched off its coefficients do not matter, and the
// identity matrix gives the same bytes as no matrix. Checked filter
// against filter, independently of the model.
TEST(TransformByEdge, MatrixOffEqualsIdentityMatrix) {
  test_rng rng;
  for (int i = 0; i < 6; ++i) {
    const int w = 2 * rng.range(18, 90), h = rng.range(4, 9);
    guarded_image src(random_layout(rng, w, h, 1), bayer8_codes[rng.range(0, 4)]);
    fill_hard(rng, src);
    const uint32_t code = i % 2 ? fourcc("RGB4") : fourcc("RGB3");
    const image_layout dl = random_layout(rng, w, h, i % 2 ? 4 : 3);
    guarded_image off(dl, code), identity(dl, code);
    color_transform_params p = random_params(rng);
    p.apply_matrix = 0;
    color_transform_params q = p;
    q.apply_matrix = uint8_t(rng.range(1, 255));
    const int16_t eye[9] = {64, 0, 0, 0, 64, 0, 0, 0, 64};
    std::memcpy(q.matrix, eye, sizeof eye);
    const image_buffer s = src.record();
    image_buffer a = off.record(image_flag_top_down), b = identity.record(image_flag_top_down);
    transform_by_edge(&a, &s, &p);
    transform_by_edge(&b, &s, &q);
    const ptrdiff_t d = first_difference(off, identity);
    ASSERT_EQ(d, -1) << describe_difference(off, identity, d) << rng;
  }
}

// The getter never hands the filter out for these, but a direct call must
// leave the destination alone.
TEST(TransformByEdge, OtherDestinationCodesWriteNothing) {
  test_rng rng;
  for (uint32_t code : {fourcc("RGB6"), fourcc("RGB8"), fourcc("YU8p"), fourcc("BA81"),
                        fourcc("rgb4"), fourcc("RGB "), uint32_t(0)}) {
    guarded_image src(random_layout(rng, 64, 6, 1), fourcc("RGGB"));
    fill_hard(rng, src);
    guarded_image dst(random_layout(rng, 64, 6, 4), code);
    const auto before = dst.bytes();
    const color_transform_params p = random_params(rng);
    const image_buffer s = src.record();
    for (uint32_t flags : {0u, image_flag_top_down}) {
      image_buffer d = dst.record(flags);
      transform_by_edge(&d, &s, &p);
      ASSERT_EQ(first_difference(dst, before), -1) << "code " << code;
    }
  }
}

#endif  // __x86_64__

// ---------------------------------------------------------------------------
// The filter as a host obtains it: through the built module's export and
// "get_transform_by_edge_func", over random records against the model, and
// the worked examples.

namespace as_host {


constexpr uint32_t code(const char (&s)[5]) { return TAVRIX_FOURCC(s[0], s[1], s[2], s[3]); }

// ---- the library as a host sees it -------------------------------------

filter_getter edge_getter() {
  return tavrix::test::family_getter<filter_getter>(TAVRIX_FAMILY_TRANSFORM_BY_EDGE);
}

transform_by_edge_fn edge_filter(const image_type& dst, const image_type& src) {
  filter_getter g = edge_getter();
  return g ? reinterpret_cast<transform_by_edge_fn>(g(&dst, &src, TAVRIX_CPU_FEATURE_AVX2)) : nullptr;
}

constexpr uint32_t source_codes[] = {code("BY8 "), code("BA81"), code("RGGB"), code("GRBG"),
                                     code("GBRG")};

// Mosaic content steered towards the hard cases: ties of the gradients,
// flatness differences around 7, sums at the clamp.
void fill_mosaic(guarded_image& img, test_rng& rng) {
  const int mode = rng.range(0, 3);
  const int base = rng.range(0, 247);
  const uint8_t extremes[] = {0, 1, 2, 127, 128, 253, 254, 255};
  img.fill<uint8_t>([&](int, int, int) -> uint8_t {
    switch (mode) {
      case 0: return uint8_t(rng.bits32());
      case 1: return uint8_t(base + rng.range(0, 8));
      case 2: return extremes[rng.range(0, 7)];
      default: return uint8_t(rng.chance(0.5) ? base + rng.range(0, 3) : rng.bits32());
    }
  });
}

color_transform_params random_record_params(test_rng& rng) {
  color_transform_params p;
  std::memset(&p, 0, sizeof p);
  const int kind = rng.range(0, 3);
  for (int i = 0; i < 9; ++i) {
    switch (kind) {
      case 0: p.matrix[i] = int16_t(rng.range(-128, 128)); break;    // within 16 bits
      case 1: p.matrix[i] = int16_t(rng.bits32()); break;            // products wrap
      case 2: p.matrix[i] = int16_t(i % 4 == 0 ? 64 : 0); break;     // identity
      default: p.matrix[i] = int16_t(i % 4 == 0 ? 96 : -16); break;  // clamps both ways
    }
  }
  const uint8_t on[] = {0, 0, 1, 0x80, 0xff, 2};
  p.apply_matrix = on[rng.range(0, 5)];
  p.smooth_green = on[rng.range(0, 5)];
  const float junk[] = {0.f, 1.f, -3.5f, __builtin_nanf(""), __builtin_inff(), -1e30f};
  p.contrast = junk[rng.range(0, 5)];
  p.brightness = junk[rng.range(0, 5)];
  p.saturation = junk[rng.range(0, 5)];
  p.hue = junk[rng.range(0, 5)];
  return p;
}

int random_width(test_rng& rng) {
  switch (rng.range(0, 5)) {
    case 0: return 36;
    case 1: return rng.pick({38, 62, 64, 66, 94, 96, 98, 128, 130});
    case 2: return 2 * rng.range(18, 60);  // every residue of the 32-pixel step
    case 3: return 2 * rng.range(60, 200);
    case 4: return rng.chance(0.7) ? 2 * rng.range(1000, 1100) : 2 * rng.range(4000, 4100);
    default: return 2 * rng.range(18, 40);
  }
}

TEST(TransformByEdge, ThroughTheExportOverRandomRecords) {
  test_rng rng;
  ASSERT_NE(edge_getter(), nullptr);
  int streamed = 0;
  for (int round = 0; round < 400; ++round) {
    const int w = random_width(rng);
    const int h = rng.chance(0.3) ? rng.range(4, 7) : rng.range(4, w > 500 ? 6 : 24);
    const uint32_t src_code = source_codes[rng.range(0, 4)];
    const bool rgb4 = rng.chance(0.5);
    const uint32_t dst_code = rgb4 ? code("RGB4") : code("RGB3");

    // Continuation lines exist only when their flag is set; other bits are noise.
    uint32_t src_flags = rng.bits32() & ~uint32_t(TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE |
                                                   TAVRIX_IMAGE_FLAG_CONTINUES_BELOW);
    image_layout sl = random_layout(rng, w, h, 1);
    if (rng.chance(0.4)) {
      src_flags |= TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE;
      sl.lines_above = 1;
    }
    if (rng.chance(0.4)) {
      src_flags |= TAVRIX_IMAGE_FLAG_CONTINUES_BELOW;
      sl.lines_below = 1;
    }
    guarded_image src(sl, src_code);
    fill_mosaic(src, rng);
    const std::vector<uint8_t> src_before = src.bytes();

    // The destination's height only places a bottom-up picture; its width
    // is never read.
    const bool top_down = rng.chance(0.5);
    const int dst_h = top_down ? rng.pick({h, 0, 1, -7, h + 3}) : rng.pick({h, h, 0, h + 2});
    image_layout dl = random_layout(rng, w, std::max(h, dst_h), rgb4 ? 4 : 3);
    if (rng.chance(0.4)) {  // every line on a 32-byte boundary
      dl.guard_at_start = true;
      dl.slack = 32 * rng.range(0, 2);
      dl.pitch_multiple_of_32 = true;
      streamed += rgb4;
    }
    dl.height_override = dst_h;
    dl.width_override = rng.pick({w, 0, 1, w / 2, w + 100});
    guarded_image got(dl, dst_code), want(dl, dst_code);

    uint32_t dst_flags = rng.bits32() & ~uint32_t(TAVRIX_IMAGE_FLAG_TOP_DOWN);
    if (top_down) dst_flags |= TAVRIX_IMAGE_FLAG_TOP_DOWN;
    const color_transform_params params = random_record_params(rng);
    const color_transform_params params_before = params;

    const transform_by_edge_fn f = edge_filter(got.type(), src.type());
    ASSERT_NE(f, nullptr) << w << "x" << h;
    const image_buffer s_rec = src.record(src_flags);
    image_buffer g_rec = got.record(dst_flags), w_rec = want.record(dst_flags);
    const image_buffer g_rec_before = g_rec;
    f(&g_rec, &s_rec, &params);
    ref::ref_transform_by_edge(&w_rec, &s_rec, &params);

    const ptrdiff_t off = first_difference(got, want);
    ASSERT_EQ(off, -1) << "round " << round << " src " << sl.describe() << " flags " << src_flags
                       << " dst_h " << dst_h << " top_down " << top_down << " matrix "
                       << int(params.apply_matrix) << " smooth " << int(params.smooth_green)
                       << " code " << std::hex << src_code << std::dec << ": "
                       << describe_difference(got, want, off) << rng;
    ASSERT_EQ(first_difference(src, src_before), -1) << rng;
    ASSERT_EQ(std::memcmp(&g_rec, &g_rec_before, sizeof g_rec), 0) << rng;
    ASSERT_EQ(std::memcmp(&params, &params_before, sizeof params), 0) << rng;
  }
  EXPECT_GT(streamed, 40) << "aligned \"RGB4\" lines hardly exercised";
}

// Small destinations take ordinary stores whatever their alignment; one of
// 16 MiB or more (here exactly 16 MiB of "RGB4") streams its aligned lines.
// Both kinds of line, with and without the matrix, equal the model.
TEST(TransformByEdge, LargeAlignedDestinationMatchesModel) {
  test_rng rng;
  constexpr int w = 2048, h = 2048;
  guarded_image src(image_layout{.width = w, .height = h}, code("RGGB"));
  fill_mosaic(src, rng);
  // Every line aligned; the first line not; the first line aligned but the
  // pitch 16 bytes off a multiple of 32, so that every other line is not.
  for (const int layout : {0, 1, 2}) {
    const bool aligned = layout == 0;
    image_layout dl{.width = w, .height = h, .bytes_per_pixel = 4};
    dl.pitch_multiple_of_32 = aligned;
    dl.guard_at_start = layout != 1;
    dl.slack = layout == 1 ? 4 : 0;
    dl.padding = layout == 2 ? 16 : 0;
    guarded_image got(dl, code("RGB4")), want(dl, code("RGB4"));
    color_transform_params params = random_record_params(rng);
    params.apply_matrix = aligned;
    const transform_by_edge_fn f = edge_filter(got.type(), src.type());
    ASSERT_NE(f, nullptr);
    const image_buffer s_rec = src.record(0);
    image_buffer g_rec = got.record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
    image_buffer w_rec = want.record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
    f(&g_rec, &s_rec, &params);
    ref::ref_transform_by_edge(&w_rec, &s_rec, &params);
    const ptrdiff_t off = first_difference(got, want);
    ASSERT_EQ(off, -1) << "layout " << layout << ": " << describe_difference(got, want, off)
                       << rng;
  }
}

// ---- the worked examples -------------------------------------------------

// A 36 x 4 "BA81" picture whose line 2 (phase 0: blue, green, blue, ...)
// has lines 1 and 3 as its true neighbours; columns 0 to 4 of the three
// lines are given, the rest is 0. Returns output pixel x of line 2.
std::array<uint8_t, 4> convert_line_2(const int (&u)[5], const int (&m)[5], const int (&l)[5],
                                      const color_transform_params& p, int x, bool rgb4) {
  image_layout sl;
  sl.width = 36;
  sl.height = 4;
  guarded_image src(sl, code("BA81"));
  src.fill<uint8_t>([&](int, int y, int c) -> uint8_t {
    if (c > 4) return 0;
    return uint8_t(y == 1 ? u[c] : y == 2 ? m[c] : y == 3 ? l[c] : 0);
  });
  image_layout dl = sl;
  dl.bytes_per_pixel = rgb4 ? 4 : 3;
  guarded_image dst(dl, rgb4 ? code("RGB4") : code("RGB3"));
  const transform_by_edge_fn f = edge_filter(dst.type(), src.type());
  if (!f) return {};
  image_buffer d = dst.record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
  const image_buffer s = src.record();
  f(&d, &s, &p);
  std::array<uint8_t, 4> px{0, 0, 0, 255};
  std::memcpy(px.data(), dst.line(2) + dl.bytes_per_pixel * x, size_t(dl.bytes_per_pixel));
  return px;
}

struct example {
  const char* name;
  int u[5], m[5], l[5];
  bool smooth;
  bool matrix;
  int pixel;
  std::array<uint8_t, 4> bgra;
};

TEST(TransformByEdge, WorkedExamples) {
  const example examples[] = {
      {"blue site: dV > dH, green from left and right", {0, 20, 90, 21, 95},
       {0, 100, 200, 110, 210}, {0, 30, 130, 33, 133}, false, false, 2, {200, 105, 27, 255}},
      {"green site", {0, 20, 90, 21, 95}, {0, 100, 200, 110, 210}, {0, 30, 130, 33, 133}, false,
       false, 3, {205, 110, 27, 255}},
      {"green site, not flat", {0, 20, 90, 21, 95}, {0, 100, 200, 110, 210},
       {0, 30, 130, 33, 133}, true, false, 3, {205, 110, 27, 255}},
      {"green site, flat, smoothed", {0, 20, 90, 21, 94}, {0, 100, 200, 110, 210},
       {0, 30, 95, 33, 97}, true, false, 3, {205, 102, 27, 255}},
      {"green site, flat, smoothing off", {0, 20, 90, 21, 94}, {0, 100, 200, 110, 210},
       {0, 30, 95, 33, 97}, false, false, 3, {205, 110, 27, 255}},
      {"blue site through the saturating matrix", {0, 20, 90, 21, 95}, {0, 100, 200, 110, 210},
       {0, 30, 130, 33, 133}, false, true, 2, {255, 100, 0, 255}},
      // dV = dH = 10, v = avg(86, 96) = 91, h = avg(95, 105) = 100.
      {"tie of the gradients", {0, 0, 86, 0, 0}, {0, 95, 50, 105, 0}, {0, 0, 96, 0, 0}, false,
       false, 2, {50, 96, 0, 255}},
      {"edge running up and down: green from above and below", {0, 0, 80, 0, 0},
       {0, 10, 50, 30, 0}, {0, 0, 80, 0, 0}, false, false, 2, {50, 80, 0, 255}},
      {"edge running left to right: green from left and right", {0, 0, 10, 0, 0},
       {0, 40, 50, 40, 0}, {0, 0, 50, 0, 0}, false, false, 2, {50, 40, 0, 255}},
      // Green site 3 compares U[2] with L[2] and with U[4]; L[4] never takes
      // part: avg(avg(avg(106, 255), avg(100, 106)), 200) = 171.
      {"differences of 6 smooth", {0, 0, 100, 0, 106}, {0, 0, 0, 200, 0}, {0, 0, 106, 0, 255},
       true, false, 3, {0, 171, 0, 255}},
      {"upper-left to upper-right 7 does not", {0, 0, 100, 0, 107}, {0, 0, 0, 200, 0},
       {0, 0, 106, 0, 106}, true, false, 3, {0, 200, 0, 255}},
      {"upper-left to lower-left 7 does not", {0, 0, 100, 0, 106}, {0, 0, 0, 200, 0},
       {0, 0, 107, 0, 106}, true, false, 3, {0, 200, 0, 255}},
  };
  ASSERT_NE(edge_getter(), nullptr);
  for (const example& e : examples) {
    color_transform_params p{};
    const int16_t rows[9] = {96, -16, -16, -16, 96, -16, -16, -16, 96};
    std::memcpy(p.matrix, rows, sizeof rows);
    p.apply_matrix = e.matrix;
    p.smooth_green = e.smooth;
    for (const bool rgb4 : {true, false})
      EXPECT_EQ(convert_line_2(e.u, e.m, e.l, p, e.pixel, rgb4), e.bgra)
          << e.name << (rgb4 ? " RGB4" : " RGB3");
  }
}

// A picture of one flat colour (every red site r, green g, blue b)
// interpolates to exactly (r, g, b), so row 0 of the matrix sees a known
// sum s and the output red is s >> 6 clamped.
TEST(TransformByEdge, MatrixShiftAndClampOfOneRow) {
  struct clamp_case {
    int16_t k0, k1, k2;
    int r, g, b;
    int red;
  };
  const clamp_case cases[] = {
      {0, -1, 0, 0, 1, 0, 0},       // s = -1
      {0, 0, -64, 0, 0, 1, 0},      // s = -64
      {0, 63, 0, 0, 1, 0, 0},       // s = 63
      {0, 0, 64, 0, 0, 1, 1},       // s = 64
      {129, 0, 0, 127, 0, 0, 255},  // s = 16383
      {64, 0, 0, 255, 0, 0, 255},   // s = 16320
      {64, 63, 0, 254, 1, 0, 254},  // s = 16319
      {-64, 64, 64, 10, 20, 30, 40},
  };
  for (const clamp_case& c : cases) {
    image_layout sl;
    sl.width = 40;
    sl.height = 4;
    guarded_image src(sl, code("RGGB"));
    // "RGGB": red on even lines at even columns, blue on odd lines at odd.
    src.fill<uint8_t>([&](int, int y, int x) -> uint8_t {
      return uint8_t(y % 2 == 0 ? (x % 2 == 0 ? c.r : c.g) : (x % 2 == 0 ? c.g : c.b));
    });
    image_layout dl = sl;
    dl.bytes_per_pixel = 3;
    guarded_image dst(dl, code("RGB3"));
    const transform_by_edge_fn f = edge_filter(dst.type(), src.type());
    ASSERT_NE(f, nullptr);
    color_transform_params p{};
    const int16_t rows[9] = {c.k0, c.k1, c.k2, 0, 64, 0, 0, 0, 64};
    std::memcpy(p.matrix, rows, sizeof rows);
    p.apply_matrix = 1;
    image_buffer d = dst.record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
    const image_buffer s = src.record();
    f(&d, &s, &p);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 40; ++x) {
        const uint8_t* o = dst.line(y) + 3 * x;
        ASSERT_EQ(int(o[2]), c.red) << "k " << c.k0 << "," << c.k1 << "," << c.k2 << " at " << x
                                    << "," << y;
        ASSERT_EQ(int(o[1]), c.g);
        ASSERT_EQ(int(o[0]), c.b);
      }
  }
}

}  // namespace as_host

}  // namespace
}  // namespace tavrix::test
