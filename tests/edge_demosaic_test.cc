// SPDX-License-Identifier: MIT
// Edge-directed Bayer demosaic: the choice of matrix path and the whole
// filter against the per-pixel model, inside guard pages. (Every row
// against the model: variant_check_test.cc.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "edge_demosaic/edge_demosaic.h"
#include "edge_demosaic/edge_demosaic_filter.h"
#include "image/image.h"
#include "reference/edge_demosaic_ref.h"
#include "support/edge_demosaic_samples.h"
#include "support/guarded_image.h"

namespace tavrix::test {
namespace {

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

// The worked example of a phase-0 line: line -1 (under the continuation
// flag) is the upper neighbour of line 0 and line 1 the lower one.
TEST(TransformByEdge, WorkedExample) {
  struct example {
    const char* what;
    bool smooth, matrix, flat;
    int pixel;
    uint8_t b, g, r;
  };
  const example examples[] = {
      {"blue site, dV > dH: green from left and right", false, false, false, 2, 200, 105, 27},
      {"blue site with smoothing on: unchanged", true, false, false, 2, 200, 105, 27},
      {"green site", false, false, false, 3, 205, 110, 27},
      {"green site, not flat: no smoothing", true, false, false, 3, 205, 110, 27},
      {"flat green site, smoothing off", false, false, true, 3, 205, 110, 27},
      {"flat green site, smoothing on", true, false, true, 3, 205, 102, 27},
      {"blue site through the matrix", false, true, false, 2, 255, 100, 0},
  };
  for (const example& e : examples)
    for (uint32_t dst_code : {fourcc("RGB4"), fourcc("RGB3")}) {
      image_layout sl;
      sl.width = 36;
      sl.height = 4;
      sl.lines_above = 1;
      guarded_image src(sl, fourcc("BA81"));
      src.fill<uint8_t>([](int, int, int) { return uint8_t(0); });
      const uint8_t u[] = {20, 90, 21, 95}, m[] = {100, 200, 110, 210}, l[] = {30, 130, 33, 133};
      std::memcpy(src.line(-1) + 1, u, 4);
      std::memcpy(src.line(0) + 1, m, 4);
      std::memcpy(src.line(1) + 1, l, 4);
      if (e.flat) {
        src.line(-1)[4] = 94;
        src.line(1)[2] = 95;
        src.line(1)[4] = 97;
      }
      color_transform_params p{};
      const int16_t rows[9] = {96, -16, -16, -16, 96, -16, -16, -16, 96};
      std::memcpy(p.matrix, rows, sizeof rows);
      p.apply_matrix = e.matrix;
      p.smooth_green = e.smooth;

      const int bpp = dst_code == fourcc("RGB4") ? 4 : 3;
      image_layout dl;
      dl.width = 36;
      dl.height = 4;
      dl.bytes_per_pixel = bpp;
      guarded_image dst(dl, dst_code);
      image_buffer d = dst.record(image_flag_top_down);
      const image_buffer s = src.record(image_flag_continues_above);
      transform_by_edge(&d, &s, &p);
      const uint8_t* px = dst.line(0) + e.pixel * bpp;
      EXPECT_EQ(int(px[0]), e.b) << e.what << " bpp=" << bpp;
      EXPECT_EQ(int(px[1]), e.g) << e.what << " bpp=" << bpp;
      EXPECT_EQ(int(px[2]), e.r) << e.what << " bpp=" << bpp;
      if (bpp == 4) {
        EXPECT_EQ(int(px[3]), 255) << e.what;
      }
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

}  // namespace
}  // namespace tavrix::test
