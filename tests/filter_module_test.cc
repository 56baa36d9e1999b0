// SPDX-License-Identifier: MIT
// The export, the getters' acceptance tables and the format catalogue,
// checked through the built module as a host loads it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "edge_demosaic/edge_demosaic_filter.h"
#include "matrix_transform/matrix_transform_filter.h"
#include "sharpness_denoise/sharpness_denoise_filter.h"
#include "tonemapping/tonemapping_filter.h"
#include "yuv_to_rgb/yuv_to_rgb_filter.h"
#include "image/image.h"
#include "support/guarded_image.h"
#include "tavrix/img_filter.h"
#include "support/built_module.h"

namespace tavrix {
namespace {

const test::built_module& module() { return test::module_as_host_loads_it(); }

constexpr int32_t avx2 = TAVRIX_CPU_FEATURE_AVX2;

image_type type(const char (&code)[5], int w = 64, int h = 64) {
  return image_type{fourcc(code), w, h, 0};
}

// The public header's names are the interface: the strings hosts pass.
static_assert(std::string_view(TAVRIX_FAMILY_TRANSFORM_BY_MATRIX) == "get_transform_by_matrix_func");
static_assert(std::string_view(TAVRIX_FAMILY_TRANSFORM_BY_EDGE) == "get_transform_by_edge_func");
static_assert(std::string_view(TAVRIX_FAMILY_SHARPNESS_DENOISE) == "get_sharpness_denoise_func");
static_assert(std::string_view(TAVRIX_FAMILY_TONEMAPPING) == "get_tonemapping_func");
static_assert(std::string_view(TAVRIX_FAMILY_IMAGE_TRANSFORM) == "get_image_transform_func");

TEST(Export, LoadsAndAnswersTheFiveFamilies) {
  ASSERT_NE(module().handle, nullptr) << "cannot load " TAVRIX_MODULE_PATH;
  ASSERT_NE(module().lookup, nullptr);
  for (const char* name : {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, TAVRIX_FAMILY_TRANSFORM_BY_EDGE,
                           TAVRIX_FAMILY_SHARPNESS_DENOISE, TAVRIX_FAMILY_TONEMAPPING,
                           TAVRIX_FAMILY_IMAGE_TRANSFORM})
    EXPECT_NE(module().lookup(name), nullptr) << name;
}

TEST(Export, RefusesOtherNames) {
  ASSERT_NE(module().lookup, nullptr);
  for (const char* name : {"", "GET_TONEMAPPING_FUNC", "get_tonemapping_func ", "get_tonemapping",
                           "get_tonemapping_funcs", "Get_image_transform_func"})
    EXPECT_EQ(module().lookup(name), nullptr) << '"' << name << '"';
  EXPECT_EQ(module().lookup(nullptr), nullptr);
}

TEST(Export, OnlyOtherSymbolsAreHidden) {
  ASSERT_NE(module().handle, nullptr);
  for (const char* name : {"_ZN6tavrix12yu8p_to_rgb4EP12image_bufferPKS0_", "yu8p_to_rgb4",
                           TAVRIX_FAMILY_TONEMAPPING, "_ZN6tavrix11bayer_phaseEj"})
    EXPECT_EQ(tavrix::test::platform::module_symbol(module().handle, name), nullptr) << name;
}

filter_getter getter(const char* name) {
  return reinterpret_cast<filter_getter>(tavrix_img_filter_get_function_address(name));
}

struct pair_case {
  const char* family;
  image_type dst, src;
  void* expected;
};

void* fn(auto* f) { return reinterpret_cast<void*>(f); }

TEST(Getters, AcceptanceTable) {
  const pair_case cases[] = {
      // planar YUV to RGB: the destination width is tested, not the source's
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, type("RGB4", 32), type("YU8p", 8), fn(&yu8p_to_rgb4)},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, type("RGB4", 31), type("YU8p", 64), nullptr},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, type("RGB3", 32), type("YU8p"), fn(&yu8p_to_rgb3)},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, type("RGB3", 31), type("YU8p"), nullptr},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, type("RGB6", 32), type("YU8p"), nullptr},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, type("RGB6", 1, 1), type("YUGp", 1, 1), fn(&yugp_to_rgb6)},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, type("RGB4"), type("YUGp"), nullptr},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, type("RGB4"), type("YUfp"), nullptr},
      // edge demosaic
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, type("RGB4"), type("RGGB", 36, 4), fn(&transform_by_edge)},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, type("RGB3"), type("BY8 ", 36, 4), fn(&transform_by_edge)},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, type("RGB3"), type("BA81", 100, 5), fn(&transform_by_edge)},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, type("RGB4"), type("GRBG", 37, 4), nullptr},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, type("RGB4"), type("GBRG", 34, 4), nullptr},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, type("RGB4"), type("RGGB", 36, 3), nullptr},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, type("RGB6"), type("RGGB", 36, 4), nullptr},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, type("RGB4"), type("RG16", 36, 4), nullptr},
      // matrix: the source code decides; the destination is the filter's affair
      {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, type("MJPG"), type("RGGB"), fn(&matrix_filter_8)},
      {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, type("RGB6"), type("GBRG", 20, 2), fn(&matrix_filter_8)},
      {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, type("RGB3"), type("RG16", 12, 2), fn(&matrix_filter_16)},
      {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, type("RGB3"), type("BA16"), fn(&matrix_filter_16)},
      {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, type("RGB3"), type("Y16 "), nullptr},
      // widths the row kernels can never serve
      {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, type("RGB4"), type("RGGB", 18), nullptr},
      {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, type("RGB4"), type("RGGB", 21), nullptr},
      {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, type("RGB6"), type("RG16", 10), nullptr},
      {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, type("RGB6"), type("RG16", 13), nullptr},
      // sharpness and denoise: the source code only
      {TAVRIX_FAMILY_SHARPNESS_DENOISE, type("RGB3", 1, 1), type("Y16 ", 1, 1), fn(&sharpness_denoise_filter)},
      {TAVRIX_FAMILY_SHARPNESS_DENOISE, type("YUGp"), type("YUGp"), fn(&sharpness_denoise_filter)},
      {TAVRIX_FAMILY_SHARPNESS_DENOISE, type("Y16 "), type("Y800"), nullptr},
      {TAVRIX_FAMILY_SHARPNESS_DENOISE, type("YUGp"), type("YU8p"), nullptr},
  };
  for (const pair_case& c : cases) {
    const filter_getter g = getter(c.family);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g(&c.dst, &c.src, avx2), c.expected)
        << c.family << " dst " << std::string(reinterpret_cast<const char*>(&c.dst.fourcc), 4)
        << " " << c.dst.width << " src " << std::string(reinterpret_cast<const char*>(&c.src.fourcc), 4)
        << " " << c.src.width << "x" << c.src.height;
    // Other capability bits never matter; a clear 0x400 bit always refuses.
    EXPECT_EQ(g(&c.dst, &c.src, avx2 | ~avx2), c.expected);
    EXPECT_EQ(g(&c.dst, &c.src, ~avx2), nullptr);
    EXPECT_EQ(g(&c.dst, &c.src, 0), nullptr);
  }
}

TEST(Getters, ToneMappingTable) {
  const auto g = reinterpret_cast<in_place_filter_getter>(
      tavrix_img_filter_get_function_address(TAVRIX_FAMILY_TONEMAPPING));
  ASSERT_NE(g, nullptr);
  struct {
    image_type image;
    bool accepted;
  } cases[] = {
      {type("Y16 ", 16, 2), true},  {type("BA16", 16, 2), true},  {type("GB16", 100, 3), true},
      {type("BG16", 16, 2), true},  {type("RG16", 17, 9), true},  {type("RG16", 15, 2), false},
      {type("Y16 ", 16, 1), false}, {type("BA81", 64, 64), false}, {type("YUGp", 64, 64), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g(&c.image, avx2), c.accepted ? fn(&tonemapping_filter) : nullptr)
        << c.image.width << "x" << c.image.height;
    EXPECT_EQ(g(&c.image, 0x3ff), nullptr);
  }
}

// The getters read only the 16 bytes of an image_type: hand them a bare
// prefix at the end of a page-sized array and nothing beyond is touched.
TEST(Getters, ReadOnlyTheTypePrefix) {
  test::guarded_region dst_mem(sizeof(image_type), true), src_mem(sizeof(image_type), true);
  auto* dst = reinterpret_cast<image_type*>(dst_mem.data());
  auto* src = reinterpret_cast<image_type*>(src_mem.data());
  *dst = type("RGB4", 64, 64);
  *src = type("RGGB", 64, 64);
  EXPECT_EQ(getter(TAVRIX_FAMILY_TRANSFORM_BY_EDGE)(dst, src, avx2), fn(&transform_by_edge));
  EXPECT_EQ(getter(TAVRIX_FAMILY_TRANSFORM_BY_MATRIX)(dst, src, avx2), fn(&matrix_filter_8));
  EXPECT_EQ(getter(TAVRIX_FAMILY_SHARPNESS_DENOISE)(dst, src, avx2), nullptr);
  *src = type("YU8p", 64, 64);
  EXPECT_EQ(getter(TAVRIX_FAMILY_IMAGE_TRANSFORM)(dst, src, avx2), fn(&yu8p_to_rgb4));
  *src = type("RG16", 64, 64);
  const auto tone = reinterpret_cast<in_place_filter_getter>(
      tavrix_img_filter_get_function_address(TAVRIX_FAMILY_TONEMAPPING));
  EXPECT_EQ(tone(src, avx2), fn(&tonemapping_filter));
}

TEST(Catalogue, PhasesBitsAndLumaChroma) {
  struct {
    const char code[5];
    unsigned phase;
    int bits;
    bool luma_chroma;
  } cases[] = {
      {"BA16", 2, 16, false}, {"BA81", 0, 8, false}, {"BY8 ", 1, 8, false},
      {"CBY2", 1, 9, false},  {"CBY3", 0, 9, false}, {"RGGB", 3, 8, false},
      {"GRBG", 2, 8, false},  {"GBRG", 1, 8, false}, {"BGCP", 0, 12, false},
      {"BGCp", 0, 12, false}, {"GBCp", 1, 12, false}, {"RGAp", 3, 0, false},
      {"BGAp", 0, 0, false},  {"Y16 ", 1, 16, true}, {"YUGp", 1, 48, true},
      {"YUfp", 1, 96, true},  {"RGB6", 1, 64, false}, {"MJPG", 1, 24, false},
      {"YGB1", 1, 16, true},  {"Y411", 1, 12, false}, {"IYU1", 1, 12, true},
      {"XXXX", 1, 0, false},  {"Y800", 1, 8, true},  {"CY60", 1, 9, false},
  };
  int luma_chroma_codes = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(bayer_phase(fourcc(c.code)), c.phase) << c.code;
    EXPECT_EQ(fourcc_bits_per_pixel(fourcc(c.code)), c.bits) << c.code;
    EXPECT_EQ(fourcc_is_luma_chroma(fourcc(c.code)), c.luma_chroma) << c.code;
  }
  for (const char* code : {"Y800", "Y16 ", "YGB0", "YGB1", "YU8p", "YUGp", "YUfp", "I420",
                           "IYU1", "IYU2", "YUY2", "UYVY", "YV16"})
    luma_chroma_codes += fourcc_is_luma_chroma(fourcc(*reinterpret_cast<const char(*)[5]>(code)));
  EXPECT_EQ(luma_chroma_codes, 13);
  EXPECT_EQ(fourcc("RGB4"), 0x34424752u);
  EXPECT_EQ(uint32_t(TAVRIX_FOURCC('Y', 'U', 'G', 'p')), uint32_t(TAVRIX_FOURCC_YUGP));
}

}  // namespace
}  // namespace tavrix
