// SPDX-License-Identifier: MIT
// Planar YUV to RGB, the whole calls: the worked examples, exhaustive
// sweeps of the pixel arithmetic, and every entry point against the
// per-pixel model over random records in guard pages, directly and through
// the export as a host obtains it. (Each row on its own: variant_check.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "image/image.h"
#include "reference/yuv_to_rgb_ref.h"
#include "support/fp_control.h"
#include "support/guarded_image.h"
#include "yuv_to_rgb/yuv_to_rgb.h"
#include "yuv_to_rgb/yuv_to_rgb_filter.h"

namespace tavrix::test {
namespace {
#if defined(__x86_64__)
// The library's own entry points and rows: x86-64 (the AVX2 module).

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

std::string record_bytes(const image_buffer& b) {
  return std::string(reinterpret_cast<const char*>(&b), sizeof b);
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
  for (const variant& v : entry_points)
    for (const int w : {1, 5, 9, 33, 41, 200}) {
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
    for (const int w : {3, 9})
      for (const bool negative_pitch : {false, true}) {
      image_layout sl;
      sl.width = w;
      sl.height = 3;
      sl.bytes_per_pixel = 2;
      sl.planes = 3;
      image_layout dl = sl;
      dl.bytes_per_pixel = 8;
      dl.planes = 1;
      dl.negative_pitch = negative_pitch;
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
              << "flags " << flags << " w=" << w << (negative_pitch ? " negative pitch" : "")
              << " picture line " << y << " pixel " << x;
      }
    }
}

#endif  // __x86_64__

// ---- through the export, over random records ----------------------------

constexpr uint32_t code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

constexpr uint32_t yu8p = code("YU8p"), yugp = code("YUGp");
constexpr uint32_t rgb3 = code("RGB3"), rgb4 = code("RGB4"), rgb6 = code("RGB6");
constexpr uint32_t top_down = 4;

// ---- the filter as a host gets it ----

image_transform_fn lookup(const image_type& dst, const image_type& src) {
  auto getter = reinterpret_cast<filter_getter>(
      tavrix_img_filter_get_function_address(TAVRIX_FAMILY_IMAGE_TRANSFORM));
  if (!getter) return nullptr;
  return reinterpret_cast<image_transform_fn>(getter(&dst, &src, TAVRIX_CPU_FEATURE_AVX2 | 0x13));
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

TEST(YuvToRgb, Yu8pThroughTheExportMatchesModel) {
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
      const unsigned mxcsr = 0x1F80;
      const call_result r = call_filter(f, got_rec, src_rec, mxcsr);
      (out_bytes == 3 ? ref_yu8p_to_rgb3 : ref_yu8p_to_rgb4)(&want_rec, &src_rec);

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

TEST(YuvToRgb, YugpThroughTheExportMatchesModel) {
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
      view.data += offset32(h - 1, view.pitch);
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
    const unsigned mxcsr = 0x1F80;
    const call_result r = call_filter(f, got_rec, src_rec, mxcsr);
    ref_yugp_to_rgb6(&want_rec, &src_rec);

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
TEST(YuvToRgb, LargeDestinationsMatchModel) {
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
        ref_yu8p_to_rgb4(&want_rec, &src_rec);
      else
        ref_yugp_to_rgb6(&want_rec, &src_rec);
      const ptrdiff_t d = first_difference(got, want);
      ASSERT_EQ(d, -1) << "out " << c.bytes_per_pixel << " aligned " << aligned << " "
                       << describe_difference(got, want, d) << rng;
    }
  }
}

}  // namespace
}  // namespace tavrix::test
