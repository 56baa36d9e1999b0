// SPDX-License-Identifier: MIT
// Records a careless or hostile host may pass within the contract, whose
// line offsets or line lengths reach the limits of 32-bit arithmetic: the
// filter must address exactly the bytes the record describes. The images
// live in reserved address space (sparse_image), so a wrapped offset
// faults instead of writing somewhere else.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "reference/edge_demosaic_ref.h"
#include "reference/tonemapping_ref.h"
#include "reference/yuv_to_rgb_ref.h"
#include "support/guarded_image.h"
#include "support/random_cases.h"
#include "support/sparse_image.h"
#include "support/test_rng.h"
#include "tavrix/img_filter.h"

namespace tavrix::test {
namespace {

constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();

uint32_t code_of(const char (&s)[5]) {
  uint32_t c;
  std::memcpy(&c, s, 4);
  return c;
}

image_type type_of(const image_buffer& b) { return {b.fourcc, b.width, b.height, b.pitch}; }

template <typename Fn>
Fn two_image_filter(const char* family, const image_buffer& dst, const image_buffer& src) {
  auto g = reinterpret_cast<filter_getter>(tavrix_img_filter_get_function_address(family));
  const image_type d = type_of(dst), s = type_of(src);
  return g ? reinterpret_cast<Fn>(g(&d, &s, TAVRIX_CPU_FEATURE_AVX2)) : nullptr;
}

tonemapping_fn tone_filter(const image_buffer& img) {
  auto g = reinterpret_cast<in_place_filter_getter>(
      tavrix_img_filter_get_function_address("get_tonemapping_func"));
  const image_type t = type_of(img);
  return g ? reinterpret_cast<tonemapping_fn>(g(&t, TAVRIX_CPU_FEATURE_AVX2)) : nullptr;
}

// "YUGp" to "RGB6" written bottom-up: picture line 0 goes to the last line
// of the buffer and each next picture line one pitch lower. With pitch
// INT32_MIN and two lines, the lines are 2^31 bytes apart, both offsets
// within 32 bits; negating the pitch in 32 bits gives INT32_MIN again and
// put picture line 1 4 GiB below the buffer.
TEST(HostileRecords, YugpBottomUpWithTheMostNegativePitch) {
  test_rng rng;
  for (int w : {5, 8, 37})
    for (uint32_t flags : {0u, uint32_t(TAVRIX_IMAGE_FLAG_TOP_DOWN)})
      for (int32_t pitch : {int32_min, int32_min + 8, -(1 << 30)}) {
        const int h = pitch == -(1 << 30) ? 3 : 2;
        sparse_layout dl;
        dl.width = w;
        dl.height = h;
        dl.bytes_per_pixel = 8;
        dl.pitch = pitch;
        sparse_image dst(dl, code_of("RGB6"));
        dst.fill_random(rng);
        guarded_image src(random_layout(rng, w, h, 2, 3), code_of("YUGp"));
        src.fill_random(rng);
        image_layout wl;
        wl.width = w;
        wl.height = h;
        wl.bytes_per_pixel = 8;
        guarded_image want(wl, code_of("RGB6"));

        image_buffer d = dst.record(flags), s = src.record();
        auto fn = two_image_filter<image_transform_fn>("get_image_transform_func", d, s);
        ASSERT_NE(fn, nullptr);
        fn(&d, &s);
        image_buffer wr = want.record(flags);
        ref_yugp_to_rgb6(&wr, &s);
        EXPECT_EQ(dst.compare_columns(0, w, want, 0, h), "") << "flags " << flags << rng;
        EXPECT_EQ(dst.first_canary_change(), -1) << dl.describe();
      }
}

// A filter run over the sparse images, and its model over the two windows
// cut from their ends.
struct windows {
  std::unique_ptr<guarded_image> left, right;
};

windows cut(const sparse_image& img, int32_t n) {
  return {img.window(0, n), img.window(img.right_window_start(n), n)};
}

image_buffer window_record(const guarded_image& win, const image_buffer& like) {
  image_buffer r = win.record(like.flags);
  r.fourcc = like.fourcc;
  return r;
}

// Columns the windows' own ends do not reach: the model's results there
// are those of the long line.
constexpr int32_t window_pixels = 2048, compared_pixels = 2048 - 64;

// "RGB4" lines from 2^29 pixels are longer than 2^31 bytes. Byte offsets
// inside a line formed as `int` wrap there and the kernel writes about
// 2 GiB before the line. Lines this long overlap their neighbours (no pitch
// reaches past them), so only the line ends no other line covers are
// compared with the model.
TEST(HostileRecords, EdgeDemosaicLinesLongerThan2GiB) {
  test_rng rng;
  const int32_t w = 536871000, h = 4;
  sparse_layout sl;
  sl.width = w;
  sl.height = h;
  sl.pitch = -w;
  sparse_image src(sl, code_of("RGGB"));
  src.fill_random(rng);
  sparse_layout dl;
  dl.width = w;
  dl.height = h;
  dl.bytes_per_pixel = 4;
  dl.pitch = 715827872;  // (h - 1) * pitch fits in 32 bits; a multiple of 32: streaming lines
  sparse_image dst(dl, code_of("RGB4"));
  dst.fill_random(rng);
  const windows sw = cut(src, window_pixels), dw = cut(dst, window_pixels);

  color_transform_params params{};
  for (int k = 0; k < 9; ++k) params.matrix[k] = int16_t(k % 4 == 0 ? 60 : 3);
  params.apply_matrix = 1;
  params.smooth_green = 1;
  image_buffer d = dst.record(TAVRIX_IMAGE_FLAG_TOP_DOWN), s = src.record();
  auto fn = two_image_filter<transform_by_edge_fn>("get_transform_by_edge_func", d, s);
  ASSERT_NE(fn, nullptr);
  fn(&d, &s, &params);
  for (const auto& [sw_, dw_] : {std::pair{sw.left.get(), dw.left.get()}, {sw.right.get(), dw.right.get()}}) {
    image_buffer wd = window_record(*dw_, d), ws = window_record(*sw_, s);
    ref::ref_transform_by_edge(&wd, &ws, &params);
  }
  EXPECT_EQ(dst.compare_ends(*dw.left, *dw.right, h, compared_pixels), "");
  EXPECT_EQ(dst.first_canary_change(), -1);
  EXPECT_EQ(src.first_canary_change(), -1);
}

// Lines of 2^30 + 64 pixels of 16 bits, in place, monochrome and Bayer. The
// Bayer filter needs 256 bytes of scratch per pixel, 2^38 bytes, and writes
// only the first 2 * width of them: the rest stays reserved.
TEST(HostileRecords, TonemappingLinesLongerThan2GiB) {
  test_rng rng;
  const int32_t w = 1073741888, h = 2;
  for (const char* code : {"Y16 ", "RG16"}) {
    sparse_layout l;
    l.width = w;
    l.height = h;
    l.bytes_per_pixel = 2;
    l.pitch = std::numeric_limits<int32_t>::max() - 63;
    sparse_image img(l, code_of(*reinterpret_cast<const char(*)[5]>(code)));
    img.fill_random(rng);
    const windows win = cut(img, window_pixels);

    const uint64_t need = 256 * uint64_t(w);
    address_reservation scratch{size_t(need)};
    const size_t copy = 2 * size_t(w), edge = 2 * size_t(window_pixels);
    shared_tile tile(size_t(4) << 20);
    scratch.make_aliased(scratch.begin(), copy, tile);
    scratch.make_private(scratch.begin() + copy - edge, edge);

    const tonemapping_params params{0.6f, 0.3f, 0.25f, 0.8f, 1.0f, 0.0f};
    auto fresh_state = [] {
      auto st = std::make_unique<tonemapping_state>();
      std::memset(st.get(), 0, sizeof(tonemapping_state));
      st->cached_intensity = std::numeric_limits<float>::quiet_NaN();
      return st;
    };
    auto state = fresh_state();
    image_buffer rec = img.record();
    auto fn = tone_filter(rec);
    ASSERT_NE(fn, nullptr);
    fn(&rec, &params, state.get(), scratch.begin(), need);
    for (guarded_image* wi : {win.left.get(), win.right.get()}) {
      auto ws = fresh_state();
      std::vector<uint8_t> wscratch(256 * size_t(wi->layout().width));
      image_buffer wr = window_record(*wi, rec);
      ref_tonemapping_filter(&wr, &params, ws.get(), wscratch.data(), wscratch.size());
      EXPECT_EQ(std::memcmp(ws.get(), state.get(), sizeof(tonemapping_state)), 0) << code;
    }
    EXPECT_EQ(img.compare_ends(*win.left, *win.right, h, compared_pixels), "") << code;
    EXPECT_EQ(img.first_canary_change(), -1) << code;
  }
}

// The generator's reaching cases, for every family: each call must keep to
// the bytes its records describe and equal the model at the rows' ends.
class ReachingCases : public ::testing::TestWithParam<family> {};

void expect_cases_keep_the_contract(family f, case_reach reach, int count) {
  test_rng rng;
  rng_source src(rng);
  for (int i = 0; i < count; ++i) {
    const auto c = make_case(f, src, reach);
    c->run();
    const std::string err = c->check();
    ASSERT_EQ(err, "") << c->describe() << rng;
  }
}

TEST_P(ReachingCases, FarApartLines) {
  expect_cases_keep_the_contract(GetParam(), case_reach::far_apart, 200);
}
TEST_P(ReachingCases, LongLines) {
  expect_cases_keep_the_contract(GetParam(), case_reach::long_lines, 2);
}
// Under the sanitizers these take minutes, and a wrong offset faults in
// the reserved space without them; the release build runs them.
TEST_P(ReachingCases, LinesPast2GiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "instrumented build";
#endif
  expect_cases_keep_the_contract(GetParam(), case_reach::lines_past_2gib, 1);
}

INSTANTIATE_TEST_SUITE_P(Families, ReachingCases, ::testing::ValuesIn(all_families),
                         [](const auto& info) { return std::string(family_name(info.param)); });

}  // namespace
}  // namespace tavrix::test
