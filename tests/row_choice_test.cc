// SPDX-License-Identifier: MIT
// The rows each module hands out. Every set of rows gives the same bytes,
// so no output shows which set a getter chose: only the address of the
// filter does. The portable module must hand out the entry point of the
// best rows the processor runs (AVX-512 F, BW, DQ and VL; else AVX2 and
// FMA; else FMA and AVX, for the families whose 128-bit rows fuse; else the
// 128-bit rows), the AVX2 module always the AVX2 one. The getters are
// called in-process, linked with one module's rule: the module the suites
// test (TAVRIX_TEST_PORTABLE_RULE set where that is the portable module),
// and, where both are built, the portable module's besides
// (row_choice_portable_test). The processor's sets are read through the
// compiler's runtime, apart from the module's own cpuid code.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "edge_demosaic/edge_demosaic_filter.h"
#include "gradient_demosaic/gradient_demosaic_filter.h"
#include "image/image.h"
#include "matrix_transform/matrix_transform_filter.h"
#include "sharpness_denoise/sharpness_denoise_filter.h"
#include "simd/row_set.h"
#include "tavrix/img_filter.h"
#include "tonemapping/tonemapping_filter.h"
#include "yuv_to_rgb/yuv_to_rgb_filter.h"

#ifndef TAVRIX_TEST_PORTABLE_RULE
#define TAVRIX_TEST_PORTABLE_RULE 0
#endif

namespace tavrix {
namespace {

const char* name_of(row_set s) {
  switch (s) {
    case row_set::v128: return "128-bit";
    case row_set::v128_fma: return "128-bit with FMA";
    case row_set::avx2: return "AVX2";
    case row_set::avx512: return "AVX-512";
  }
  return "?";
}

// The set the linked module's rule must choose on this processor.
row_set expected_rows() {
  if (!TAVRIX_TEST_PORTABLE_RULE) return row_set::avx2;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    return row_set::avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return row_set::avx2;
  if (__builtin_cpu_supports("fma") && __builtin_cpu_supports("avx")) return row_set::v128_fma;
  return row_set::v128;
}

image_type type(const char (&code)[5], int32_t w, int32_t h) {
  return image_type{fourcc(code), w, h, 0};
}

void* fn(auto* f) { return reinterpret_cast<void*>(f); }

// One accepted format pair of a family (src alone for tone mapping, which
// works in place) and the filter it gets from each set of rows, by
// row_set: a family without rows built with FMA serves such a processor by
// its 128-bit rows.
struct pair_case {
  const char* family;
  image_type dst, src;
  void* by_rows[4];  // v128, v128_fma, avx2, avx512
};

const pair_case pairs[] = {
    {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, type("RGB4", 64, 8), type("RGGB", 64, 8),
     {fn(&matrix_filter_8_128), fn(&matrix_filter_8_128_fma), fn(&matrix_filter_8),
      fn(&matrix_filter_8_512)}},
    {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, type("RGB6", 64, 8), type("BA16", 64, 8),
     {fn(&matrix_filter_16_128), fn(&matrix_filter_16_128_fma), fn(&matrix_filter_16),
      fn(&matrix_filter_16_512)}},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, type("RGB3", 36, 4), type("BY8 ", 36, 4),
     {fn(&transform_by_edge_128), fn(&transform_by_edge_128), fn(&transform_by_edge),
      fn(&transform_by_edge_512)}},
    {TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT, type("RGB6", 16, 8), type("RG16", 16, 8),
     {fn(&transform_by_gradient_128), fn(&transform_by_gradient_128), fn(&transform_by_gradient),
      fn(&transform_by_gradient_512)}},
    {TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT, type("RGB3", 16, 8), type("RGGB", 16, 8),
     {fn(&transform_by_gradient_128), fn(&transform_by_gradient_128), fn(&transform_by_gradient),
      fn(&transform_by_gradient_512)}},
    {TAVRIX_FAMILY_SHARPNESS_DENOISE, type("Y16 ", 64, 8), type("Y16 ", 64, 8),
     {fn(&sharpness_denoise_filter_128), fn(&sharpness_denoise_filter_128_fma),
      fn(&sharpness_denoise_filter), fn(&sharpness_denoise_filter_512)}},
    {TAVRIX_FAMILY_SHARPNESS_DENOISE, type("YUGp", 64, 8), type("YUGp", 64, 8),
     {fn(&sharpness_denoise_filter_128), fn(&sharpness_denoise_filter_128_fma),
      fn(&sharpness_denoise_filter), fn(&sharpness_denoise_filter_512)}},
    {TAVRIX_FAMILY_TONEMAPPING, {}, type("RG16", 64, 4),
     {fn(&tonemapping_filter_128), fn(&tonemapping_filter_128_fma), fn(&tonemapping_filter),
      fn(&tonemapping_filter_512)}},
    {TAVRIX_FAMILY_TONEMAPPING, {}, type("Y16 ", 64, 4),
     {fn(&tonemapping_filter_128), fn(&tonemapping_filter_128_fma), fn(&tonemapping_filter),
      fn(&tonemapping_filter_512)}},
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, type("RGB3", 32, 2), type("YU8p", 32, 2),
     {fn(&yu8p_to_rgb3_128), fn(&yu8p_to_rgb3_128), fn(&yu8p_to_rgb3), fn(&yu8p_to_rgb3_512)}},
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, type("RGB4", 32, 2), type("YU8p", 32, 2),
     {fn(&yu8p_to_rgb4_128), fn(&yu8p_to_rgb4_128), fn(&yu8p_to_rgb4), fn(&yu8p_to_rgb4_512)}},
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, type("RGB6", 1, 1), type("YUGp", 1, 1),
     {fn(&yugp_to_rgb6_128), fn(&yugp_to_rgb6_128), fn(&yugp_to_rgb6), fn(&yugp_to_rgb6_512)}},
};

// Through the export, as a host asks, with the AVX2 bit that the AVX2
// module needs (the portable module ignores it).
void* ask(const pair_case& c) {
  void* const g = tavrix_img_filter_get_function_address(c.family);
  if (g == nullptr) return nullptr;
  if (std::string(c.family) == TAVRIX_FAMILY_TONEMAPPING)
    return reinterpret_cast<in_place_filter_getter>(g)(&c.src, TAVRIX_CPU_FEATURE_AVX2);
  return reinterpret_cast<filter_getter>(g)(&c.dst, &c.src, TAVRIX_CPU_FEATURE_AVX2);
}

TEST(RowChoice, TheModuleChoosesTheProcessorsBestRows) {
  EXPECT_EQ(active_row_set(), expected_rows())
      << "chosen " << name_of(active_row_set()) << ", expected " << name_of(expected_rows());
}

TEST(RowChoice, EveryFamilyHandsOutThoseRows) {
  const row_set want = expected_rows();
  for (const pair_case& c : pairs) {
    const std::string what = std::string(c.family) + " " +
                             std::string(reinterpret_cast<const char*>(&c.src.fourcc), 4) + " to " +
                             std::string(reinterpret_cast<const char*>(&c.dst.fourcc), 4);
    void* const got = ask(c);
    ASSERT_NE(got, nullptr) << what;
    int set = -1;
    for (int s = 0; s < 4; ++s)
      if (got == c.by_rows[s] && set < 0) set = s;
    EXPECT_EQ(got, c.by_rows[int(want)])
        << what << ": expected the " << name_of(want) << " rows, got "
        << (set < 0 ? "no known entry point" : name_of(row_set(set)));
  }
}

// The fallbacks of a family's entry points: a null AVX-512 entry gives the
// AVX2 rows, a null FMA entry the 128-bit rows, each other set its own.
int rows_128(int) { return 0; }
int rows_128_fma(int) { return 1; }
int rows_avx2(int) { return 2; }
int rows_avx512(int) { return 3; }

TEST(RowChoice, EntryForFallsBackToTheNextRows) {
  using f = int(int);
  const entry_points<f> all{&rows_128, &rows_avx2, &rows_avx512, &rows_128_fma};
  const entry_points<f> without{&rows_128, &rows_avx2};
  struct fallback_case {
    row_set s;
    f* with_all;
    f* with_two;
  };
  const fallback_case cases[] = {
      {row_set::v128, &rows_128, &rows_128},
      {row_set::v128_fma, &rows_128_fma, &rows_128},
      {row_set::avx2, &rows_avx2, &rows_avx2},
      {row_set::avx512, &rows_avx512, &rows_avx2},
  };
  for (const fallback_case& c : cases) {
    EXPECT_EQ(entry_for(c.s, all), c.with_all) << name_of(c.s);
    EXPECT_EQ(entry_for(c.s, without), c.with_two) << name_of(c.s);
  }
}

}  // namespace
}  // namespace tavrix
