// SPDX-License-Identifier: MIT
// A second, independent per-pixel model of the whole edge-directed demosaic
// call, checked against the filter that a host obtains through the export
// and the getter, over random records in guard pages; plus the worked
// examples as a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/guarded_image.h"
#include "tavrix/img_filter.h"
#include "support/built_module.h"

namespace tavrix::test {
namespace {

// The randomised tests build a mosaic and its flags, run the filter obtained through the getter,
// then run ref2_transform_by_edge on the same source record and parameters, and require both
// destinations to match byte for byte. The model works line by line: it chooses the neighbour
// lines, interpolates the inner pixels, copies the two border columns and only then applies the
// matrix. The remaining tests need no model: one compares the pointers the getter returns, the
// others compare single pixels with values worked out by hand.
constexpr uint32_t code(const char (&s)[5]) { return TAVRIX_FOURCC(s[0], s[1], s[2], s[3]); }

// ---- the model ----------------------------------------------------------

// Colour of pixel (0, 0) for the five 8-bit mosaics this family reads.
unsigned ref2_phase(uint32_t c) {
  // The number describes the first two pixels of a line: 0 is blue then green, 1 green then blue,
  // 2 green then red, 3 red then green. So 0 and 1 mark lines holding blue, and flipping bit 1
  // gives the line that follows.
  if (c == code("BA81")) return 0;
  if (c == code("GRBG")) return 2;
  if (c == code("RGGB")) return 3;
  return 1;  // "GBRG", "BY8 "
}

// Halves round up, so nested averages differ from one four-way mean: avg(avg(0, 1), avg(0, 0)) is
// 1, while (0 + 1 + 0 + 0 + 2) >> 2 is 0. The nesting order below is therefore part of the result.
int ref2_avg(int a, int b) { return (a + b + 1) >> 1; }

struct ref2_rgb {
  int r, g, b;
};

// One pixel of a line (1 <= x <= w - 2; at x = 0 column -1 reads as 0).
ref2_rgb ref2_pixel(const uint8_t* u, const uint8_t* m, const uint8_t* l, int x, unsigned phase,
                    bool smooth) {
  auto U = [&](int i) { return i < 0 ? 0 : int(u[i]); };
  auto M = [&](int i) { return i < 0 ? 0 : int(m[i]); };
  auto L = [&](int i) { return i < 0 ? 0 : int(l[i]); };
  // Phases 0 and 3 start with a coloured pixel, so their green pixels sit at odd columns; phases 1
  // and 2 start with green.
  const bool green_on_odd = phase == 0 || phase == 3;
  const bool is_green = (x % 2 == 1) == green_on_odd;
  // n is the non-green colour found on this line, o the one found on the lines above and below, g
  // the green.
  int n, o, g;
  if (!is_green) {
    n = M(x);
    // A large difference means an edge is crossed in that direction, so green comes from the other
    // one. With 100 and 110 at the sides and 90 and 130 above and below, dh = 10 and dv = 40, so g
    // = avg(100, 110) = 105.
    const int dh = std::abs(M(x - 1) - M(x + 1)), dv = std::abs(U(x) - L(x));
    const int h = ref2_avg(M(x - 1), M(x + 1)), v = ref2_avg(U(x), L(x));
    g = dv > dh ? h : dv < dh ? v : ref2_avg(v, h);
    // The other colour sits on the four diagonals and is averaged line by line first: 20, 21 above
    // and 30, 33 below give avg(21, 32) = 27.
    o = ref2_avg(ref2_avg(U(x - 1), U(x + 1)), ref2_avg(L(x - 1), L(x + 1)));
  } else {
    // At a green pixel the two colours have just two direct neighbours each: left and right for
    // this line's colour, above and below for the other.
    n = ref2_avg(M(x - 1), M(x + 1));
    o = ref2_avg(U(x), L(x));
    g = M(x);
    // The diagonals of a green pixel are green too. With 90, 94 above, 95, 97 below and 110 in the
    // middle, the differences are 5 and 4, so g = avg(avg(96, 92), 110) = avg(94, 110) = 102. A
    // difference of exactly 7 already leaves the middle value alone.
    if (smooth && std::abs(U(x - 1) - L(x - 1)) < 7 && std::abs(U(x - 1) - U(x + 1)) < 7)
      g = ref2_avg(ref2_avg(ref2_avg(L(x - 1), L(x + 1)), ref2_avg(U(x - 1), U(x + 1))), M(x));
  }
  // Lines of phase 0 and 1 hold blue, so there n is blue and o is red; on the other two phases
  // they swap.
  const bool n_is_blue = phase <= 1;
  return n_is_blue ? ref2_rgb{o, g, n} : ref2_rgb{n, g, o};
}

// Products and partial sums live in signed 16-bit lanes: they wrap.
int16_t ref2_wrap16(int v) { return int16_t(uint16_t(unsigned(v))); }

// A coefficient of 64 means a gain of one, because of the shift by 6. Wrapping comes before the
// clamp, so an overflow can turn a bright value black: 129 * 255 = 32895 wraps to -32641 and gives
// 0, not 255.
uint8_t ref2_matrix_row(const int16_t* k, const ref2_rgb& c) {
  int16_t s = ref2_wrap16(k[0] * c.r);
  s = ref2_wrap16(s + ref2_wrap16(k[1] * c.g));
  s = ref2_wrap16(s + ref2_wrap16(k[2] * c.b));
  const int t = s >> 6;  // arithmetic: toward minus infinity
  return uint8_t(t < 0 ? 0 : t > 255 ? 255 : t);
}

// The offset is multiplied as unsigned 32-bit, where overflow is defined, and then read as signed.
// Line -1 and negative pitches therefore work: y = -1 with pitch 64 gives -64.
uint8_t* ref2_line(uint8_t* data, int32_t y, int32_t pitch) {
  return data + ptrdiff_t(int32_t(uint32_t(y) * uint32_t(pitch)));
}

void ref2_transform_by_edge(image_buffer* dst_in, const image_buffer* src,
                            const color_transform_params* p) {
  // Works on a copy, so the flip below leaves the caller's record as it was.
  image_buffer dst = *dst_in;
  // Bottom-up pictures start at the last line and step backwards: height 4 and pitch 128 put row 0
  // at offset 384 and row 3 at 0. A height of 0 skips the flip, so such a picture is written
  // downwards from data even without the flag.
  if (!(dst.flags & TAVRIX_IMAGE_FLAG_TOP_DOWN) && dst.height != 0) {
    dst.data = ref2_line(dst.data, dst.height - 1, dst.pitch);
    dst.pitch = int32_t(0u - uint32_t(dst.pitch));
  }
  int bpp;
  if (dst.fourcc == code("RGB4")) bpp = 4;
  else if (dst.fourcc == code("RGB3")) bpp = 3;
  else return;
  // The loops run over the source's size; the destination's height matters just for the flip
  // above, and its width is not used.
  const int w = src->width, h = src->height;
  const unsigned p0 = ref2_phase(src->fourcc);
  const bool matrix = p->apply_matrix != 0, smooth = p->smooth_green != 0;
  auto S = [&](int y) -> const uint8_t* { return ref2_line(src->data, y, src->pitch); };
  std::vector<ref2_rgb> px(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    const uint8_t* above =
        y > 0 ? S(y - 1) : (src->flags & TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE) ? S(-1) : S(1);
    // The same mirroring at the bottom: line h - 2 stands in for line h. Both mirrored cases need
    // at least two lines.
    const uint8_t* below =
        y < h - 1 ? S(y + 1) : (src->flags & TAVRIX_IMAGE_FLAG_CONTINUES_BELOW) ? S(h) : S(h - 2);
    // Flipping bit 1 swaps the line's colour and moves green by one column: 0 (blue, green)
    // becomes 2 (green, red), and 3 (red, green) becomes 1 (green, blue).
    const unsigned phase = y % 2 == 0 ? p0 : p0 ^ 2u;
    for (int x = 1; x <= w - 2; ++x) px[size_t(x)] = ref2_pixel(above, S(y), below, x, phase, smooth);
    // The border columns lack a neighbour on one side, so they copy the finished pixel next to
    // them. This must follow the loop above, which fills px[1] and px[w - 2].
    px[0] = px[1];
    px[size_t(w - 1)] = px[size_t(w - 2)];
    uint8_t* out = ref2_line(dst.data, y, dst.pitch);
    for (int x = 0; x < w; ++x) {
      ref2_rgb c = px[size_t(x)];
      // The braces build a complete new value before c is assigned, so all three rows see the
      // unconverted colour.
      if (matrix)
        c = {ref2_matrix_row(p->matrix, c), ref2_matrix_row(p->matrix + 3, c),
             ref2_matrix_row(p->matrix + 6, c)};
      // Pixels are stored blue, green, red; the four-byte format adds a constant 255.
      uint8_t* o = out + ptrdiff_t(x) * bpp;
      o[0] = uint8_t(c.b);
      o[1] = uint8_t(c.g);
      o[2] = uint8_t(c.r);
      if (bpp == 4) o[3] = 255;
    }
  }
}

// ---- the library as a host sees it -------------------------------------

filter_getter edge_getter() {
  return tavrix::test::family_getter<filter_getter>(TAVRIX_FAMILY_TRANSFORM_BY_EDGE);
}

// Announces the AVX2 capability bit, without which the getter refuses. The result is null when the
// export has no such getter or the getter turns the pair down, so callers check it before the
// call.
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
  // At most 247, so that base + 8 still fits in a byte and the nearly flat modes do not wrap from
  // 255 to 0.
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

color_transform_params random_params(test_rng& rng) {
  color_transform_params p;
  // Clears any padding as well, since the whole record is later compared with memcmp.
  std::memset(&p, 0, sizeof p);
  // One kind is drawn for the whole matrix. In kind 0 a single product is at most 128 * 255 =
  // 32640 and fits, yet a sum of several can still wrap. Kind 3 has rows adding up to 96 - 16 - 16
  // = 64, which keeps greys; its sums run from -8160 to 24480, so it reaches both clamps without
  // wrapping.
  const int kind = rng.range(0, 3);
  for (int i = 0; i < 9; ++i) {
    switch (kind) {
      case 0: p.matrix[i] = int16_t(rng.range(-128, 128)); break;    // within 16 bits
      case 1: p.matrix[i] = int16_t(rng.bits32()); break;            // products wrap
      case 2: p.matrix[i] = int16_t(i % 4 == 0 ? 64 : 0); break;     // identity
      default: p.matrix[i] = int16_t(i % 4 == 0 ? 96 : -16); break;  // clamps both ways
    }
  }
  // The model treats any non-zero byte as on, so values such as 0x80 and 2 catch a filter that
  // tests a single bit or compares with 1. Zero appears twice to make the off case more frequent.
  const uint8_t on[] = {0, 0, 1, 0x80, 0xff, 2};
  p.apply_matrix = on[rng.range(0, 5)];
  p.smooth_green = on[rng.range(0, 5)];
  // The model ignores these four fields, so a filter whose pixels depended on them, NaN and
  // infinity included, would show up as a difference.
  const float junk[] = {0.f, 1.f, -3.5f, __builtin_nanf(""), __builtin_inff(), -1e30f};
  p.contrast = junk[rng.range(0, 5)];
  p.brightness = junk[rng.range(0, 5)];
  p.saturation = junk[rng.range(0, 5)];
  p.hue = junk[rng.range(0, 5)];
  return p;
}

// Each width is even and at least 36, as the getter demands; an odd or smaller one would yield a
// null filter and stop the test.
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

TEST(EdgeDemosaicConformance, MatchesIndependentModelOverRandomRecords) {
  test_rng rng;
  ASSERT_NE(edge_getter(), nullptr);
  int streamed = 0;
  for (int round = 0; round < 400; ++round) {
    const int w = random_width(rng);
    // Odd heights are included on purpose, as only the width has to be even. Wide pictures stay at
    // 6 or 7 lines at most to limit the work per round.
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
      // The flag makes the top line read line -1, so the layout has to provide that line before
      // src is built from it.
      sl.lines_above = 1;
    }
    if (rng.chance(0.4)) {
      src_flags |= TAVRIX_IMAGE_FLAG_CONTINUES_BELOW;
      sl.lines_below = 1;
    }
    guarded_image src(sl, src_code);
    fill_mosaic(src, rng);
    // Snapshot for the check after the call that the filter did not write to its source.
    const std::vector<uint8_t> src_before = src.bytes();

    // The destination's height only places a bottom-up picture; its width
    // is never read.
    const bool top_down = rng.chance(0.5);
    // Top-down pictures may announce any height, even a negative one. Bottom-up ones get 0 or at
    // least h: with a smaller height the flip would start too low and the last rows would land
    // before the buffer.
    const int dst_h = top_down ? rng.pick({h, 0, 1, -7, h + 3}) : rng.pick({h, h, 0, h + 2});
    image_layout dl = random_layout(rng, w, std::max(h, dst_h), rgb4 ? 4 : 3);
    if (rng.chance(0.4)) {  // every line on a 32-byte boundary
      dl.guard_at_start = true;
      dl.slack = 32 * rng.range(0, 2);
      dl.pitch_multiple_of_32 = true;
      // Counts rounds with aligned four-byte output. About 400 * 0.4 * 0.5 = 80 are expected, so
      // the minimum of 40 at the end leaves ample room for chance.
      streamed += rgb4;
    }
    dl.height_override = dst_h;
    dl.width_override = rng.pick({w, 0, 1, w / 2, w + 100});
    // Both images share one layout, so an offset found in the comparison names the same place in
    // each.
    guarded_image got(dl, dst_code), want(dl, dst_code);

    // The unrelated flag bits stay random, which shows that the filter ignores them.
    uint32_t dst_flags = rng.bits32() & ~uint32_t(TAVRIX_IMAGE_FLAG_TOP_DOWN);
    if (top_down) dst_flags |= TAVRIX_IMAGE_FLAG_TOP_DOWN;
    const color_transform_params params = random_params(rng);
    const color_transform_params params_before = params;

    const transform_by_edge_fn f = edge_filter(got.type(), src.type());
    ASSERT_NE(f, nullptr) << w << "x" << h;
    const image_buffer s_rec = src.record(src_flags);
    image_buffer g_rec = got.record(dst_flags), w_rec = want.record(dst_flags);
    // The filter has to flip bottom-up pictures without changing the caller's record; this copy
    // lets the test check that.
    const image_buffer g_rec_before = g_rec;
    f(&g_rec, &s_rec, &params);
    ref2_transform_by_edge(&w_rec, &s_rec, &params);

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
TEST(EdgeDemosaicConformance, LargeAlignedDestinationMatchesModel) {
  test_rng rng;
  // A line takes 2048 * 4 = 8192 bytes, and 2048 lines make 16777216, just on the threshold; a
  // smaller size would miss the streaming path.
  constexpr int w = 2048, h = 2048;
  guarded_image src(image_layout{.width = w, .height = h}, code("RGGB"));
  fill_mosaic(src, rng);
  for (const bool aligned : {true, false}) {
    image_layout dl{.width = w, .height = h, .bytes_per_pixel = 4};
    dl.pitch_multiple_of_32 = dl.guard_at_start = aligned;
    dl.slack = aligned ? 0 : 4;
    guarded_image got(dl, code("RGB4")), want(dl, code("RGB4"));
    color_transform_params params = random_params(rng);
    // Replaces the random switch: the aligned pass runs with the matrix, the unaligned pass
    // without it.
    params.apply_matrix = aligned;
    const transform_by_edge_fn f = edge_filter(got.type(), src.type());
    ASSERT_NE(f, nullptr);
    const image_buffer s_rec = src.record(0);
    image_buffer g_rec = got.record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
    image_buffer w_rec = want.record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
    f(&g_rec, &s_rec, &params);
    ref2_transform_by_edge(&w_rec, &s_rec, &params);
    const ptrdiff_t off = first_difference(got, want);
    ASSERT_EQ(off, -1) << "aligned " << aligned << ": " << describe_difference(got, want, off)
                       << rng;
  }
}

// ---- the worked examples -------------------------------------------------

// A 36 x 4 "BA81" picture whose line 2 (phase 0: blue, green, blue, ...)
// has lines 1 and 3 as its true neighbours; columns 0 to 4 of the three
// lines are given, the rest is 0. Returns output pixel x of line 2.
std::array<uint8_t, 4> convert_line_2(const int (&u)[5], const int (&m)[5], const int (&l)[5],
                                      const color_transform_params& p, int x) {
  image_layout sl;
  sl.width = 36;
  sl.height = 4;
  guarded_image src(sl, code("BA81"));
  src.fill<uint8_t>([&](int, int y, int c) -> uint8_t {
    // The arrays hold five columns; this test keeps the index inside them.
    if (c > 4) return 0;
    return uint8_t(y == 1 ? u[c] : y == 2 ? m[c] : y == 3 ? l[c] : 0);
  });
  image_layout dl = sl;
  dl.bytes_per_pixel = 4;
  guarded_image dst(dl, code("RGB4"));
  const transform_by_edge_fn f = edge_filter(dst.type(), src.type());
  // Returns four zero bytes, which match no example because each expects 255 in the last byte; a
  // missing filter thus fails the comparison instead of crashing.
  if (!f) return {};
  image_buffer d = dst.record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
  const image_buffer s = src.record();
  f(&d, &s, &p);
  std::array<uint8_t, 4> px;
  std::memcpy(px.data(), dst.line(2) + 4 * x, 4);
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

TEST(EdgeDemosaicConformance, WorkedExamples) {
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
    // For red 27, green 105, blue 200 the sums are 2592 - 1680 - 3200 = -2288, -432 + 10080 - 3200
    // = 6448 and -432 - 1680 + 19200 = 17088. Shifted by 6 they give -36, 100 and 267, clamped to
    // 0, 100 and 255.
    const int16_t rows[9] = {96, -16, -16, -16, 96, -16, -16, -16, 96};
    std::memcpy(p.matrix, rows, sizeof rows);
    p.apply_matrix = e.matrix;
    p.smooth_green = e.smooth;
    EXPECT_EQ(convert_line_2(e.u, e.m, e.l, p, e.pixel), e.bgra) << e.name;
  }
}

// A picture of one flat colour (every red site r, green g, blue b)
// interpolates to exactly (r, g, b), so row 0 of the matrix sees a known
// sum s and the output red is s >> 6 clamped.
TEST(EdgeDemosaicConformance, MatrixShiftAndClamp) {
  struct clamp_case {
    int16_t k0, k1, k2;
    int r, g, b;
    int red;
  };
  // The sums sit on either side of a step: 63 gives 0 and 64 gives 1, 16319 gives 254 and 16320
  // gives 255, so a filter that rounded to nearest would fail. In the last row a negative product
  // is outweighed: -640 + 1280 + 1920 = 2560, and 2560 >> 6 = 40.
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
    // Only row 0 is under test; rows 1 and 2 are the identity, so green and blue must come back
    // unchanged.
    const int16_t rows[9] = {c.k0, c.k1, c.k2, 0, 64, 0, 0, 0, 64};
    std::memcpy(p.matrix, rows, sizeof rows);
    p.apply_matrix = 1;
    image_buffer d = dst.record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
    const image_buffer s = src.record();
    f(&d, &s, &p);
    // A flat colour survives mirrored lines and copied border columns, so the first and last lines
    // and columns are held to the same values as the inside.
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

}  // namespace
}  // namespace tavrix::test
