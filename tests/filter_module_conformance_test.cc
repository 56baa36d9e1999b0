// SPDX-License-Identifier: MIT
// A second reading of the library frame: the whole format catalogue, the
// export's name table and every getter's acceptance rule, each written out
// independently and compared with the library over many random types.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "edge_demosaic/edge_demosaic_filter.h"
#include "matrix_transform/matrix_transform_filter.h"
#include "sharpness_denoise/sharpness_denoise_filter.h"
#include "tonemapping/tonemapping_filter.h"
#include "yuv_to_rgb/yuv_to_rgb_filter.h"
#include "filter_module/getters.h"
#include "image/image.h"
#include "support/guarded_image.h"
#include "tavrix/img_filter.h"

namespace tavrix::test {
namespace {

constexpr uint32_t code(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

struct catalogue_row {
  const char* name;
  uint32_t value;
  int bits;
  unsigned phase;
  bool luma_chroma;
};

// The whole catalogue, row by row.
constexpr catalogue_row catalogue[] = {
    {"BY8 ", 0x20385942, 8, 1, false},  {"BA81", 0x31384142, 8, 0, false},
    {"RGGB", 0x42474752, 8, 3, false},  {"GRBG", 0x47425247, 8, 2, false},
    {"GBRG", 0x47524247, 8, 1, false},  {"BA16", 0x36314142, 16, 2, false},
    {"GB16", 0x36314247, 16, 1, false}, {"BG16", 0x36314742, 16, 0, false},
    {"RG16", 0x36314752, 16, 3, false}, {"BGCP", 0x50434742, 12, 0, false},
    {"GBCP", 0x50434247, 12, 1, false}, {"GRCP", 0x50435247, 12, 2, false},
    {"RGCP", 0x50434752, 12, 3, false}, {"BGCp", 0x70434742, 12, 0, false},
    {"GBCp", 0x70434247, 12, 1, false}, {"GRCp", 0x70435247, 12, 2, false},
    {"RGCp", 0x70434752, 12, 3, false}, {"BGDP", 0x50444742, 12, 0, false},
    {"GBDP", 0x50444247, 12, 1, false}, {"GRDP", 0x50445247, 12, 2, false},
    {"RGDP", 0x50444752, 12, 3, false}, {"BGAp", 0x70414742, 0, 0, false},
    {"GBAp", 0x70414247, 0, 1, false},  {"GRAp", 0x70415247, 0, 2, false},
    {"RGAp", 0x70414752, 0, 3, false},  {"CBY0", 0x30594243, 9, 2, false},
    {"CBY1", 0x31594243, 9, 3, false},  {"CBY2", 0x32594243, 9, 1, false},
    {"CBY3", 0x33594243, 9, 0, false},  {"CY60", 0x30365943, 9, 1, false},
    {"Y800", 0x30303859, 8, 1, true},   {"Y16 ", 0x20363159, 16, 1, true},
    {"Y12P", 0x50323159, 12, 1, false}, {"Y12p", 0x70323159, 12, 1, false},
    {"Y1DP", 0x50443159, 12, 1, false}, {"YGB0", 0x30424759, 16, 1, true},
    {"YGB1", 0x31424759, 16, 1, true},  {"RGB3", 0x33424752, 24, 1, false},
    {"RGB4", 0x34424752, 32, 1, false}, {"RGB6", 0x36424752, 64, 1, false},
    {"RGB8", 0x38424752, 8, 1, false},  {"YU8p", 0x70385559, 24, 1, true},
    {"YUGp", 0x70475559, 48, 1, true},  {"YUfp", 0x70665559, 96, 1, true},
    {"I420", 0x30323449, 12, 1, true},  {"Y411", 0x31313459, 12, 1, false},
    {"IYU1", 0x31555949, 12, 1, true},  {"IYU2", 0x32555949, 24, 1, true},
    {"YUY2", 0x32595559, 16, 1, true},  {"UYVY", 0x59565955, 16, 1, true},
    {"YV16", 0x36315659, 16, 1, true},  {"MJPG", 0x47504A4D, 24, 1, false},
};

const catalogue_row* find_row(uint32_t v) {
  for (const catalogue_row& r : catalogue)
    if (r.value == v) return &r;
  return nullptr;
}

TEST(FrameConformance, CatalogueRowsAndEveryNeighbouringCode) {
  ASSERT_EQ(std::size(catalogue), 52u);
  int luma_chroma = 0;
  for (const catalogue_row& r : catalogue) {
    ASSERT_EQ(code(r.name), r.value) << r.name;
    EXPECT_EQ(fourcc_bits_per_pixel(r.value), r.bits) << r.name;
    EXPECT_EQ(bayer_phase(r.value), r.phase) << r.name;
    EXPECT_EQ(fourcc_is_luma_chroma(r.value), r.luma_chroma) << r.name;
    luma_chroma += r.luma_chroma;
  }
  EXPECT_EQ(luma_chroma, 13);
  // Every code one bit away from a catalogued one, and a few others, is
  // outside the catalogue: phase 1, 0 bits, not luma-chroma.
  std::vector<uint32_t> others = {0, 0xFFFFFFFFu, code("rggb"), code("BY8\0"), code("Y16\0"),
                                  code("RGB5"), code("YU8P"), code("yu8p")};
  for (const catalogue_row& r : catalogue)
    for (int b = 0; b < 32; ++b) others.push_back(r.value ^ (1u << b));
  for (const uint32_t v : others) {
    if (const catalogue_row* r = find_row(v)) {
      EXPECT_EQ(bayer_phase(v), r->phase) << std::hex << v;
      continue;
    }
    EXPECT_EQ(bayer_phase(v), 1u) << std::hex << v;
    EXPECT_EQ(fourcc_bits_per_pixel(v), 0) << std::hex << v;
    EXPECT_FALSE(fourcc_is_luma_chroma(v)) << std::hex << v;
  }
}

TEST(FrameConformance, ExportNameTable) {
  struct name_case {
    const char* name;
    void* want;
  };
  const name_case cases[] = {
      {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, reinterpret_cast<void*>(&get_transform_by_matrix_func)},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, reinterpret_cast<void*>(&get_transform_by_edge_func)},
      {TAVRIX_FAMILY_SHARPNESS_DENOISE, reinterpret_cast<void*>(&get_sharpness_denoise_func)},
      {TAVRIX_FAMILY_TONEMAPPING, reinterpret_cast<void*>(&get_tonemapping_func)},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, reinterpret_cast<void*>(&get_image_transform_func)},
      {"get_image_transform_func ", nullptr},
      {"GET_IMAGE_TRANSFORM_FUNC", nullptr},
      {"get_image_transform_fun", nullptr},
      {"get_image_transform_funcc", nullptr},
      {" get_tonemapping_func", nullptr},
      {"get_tonemapping_func\n", nullptr},
      {"", nullptr},
  };
  for (const name_case& c : cases) {
    // The name sits flush against a guard page: no byte after its NUL is read.
    const size_t n = std::strlen(c.name) + 1;
    guarded_region r(n, true);
    std::memcpy(r.data(), c.name, n);
    EXPECT_EQ(tavrix_img_filter_get_function_address(reinterpret_cast<const char*>(r.data())),
              c.want)
        << '"' << c.name << '"';
  }
  // Deliberate: a null name gives null rather than a crash.
  EXPECT_EQ(tavrix_img_filter_get_function_address(nullptr), nullptr);
}

// ---- the acceptance rules, written out ----

bool one_of(uint32_t v, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (code(n) == v) return true;
  return false;
}

const std::initializer_list<const char*> bayer8 = {"BY8 ", "BA81", "RGGB", "GRBG", "GBRG"};
const std::initializer_list<const char*> bayer16 = {"BA16", "GB16", "BG16", "RG16"};

void* fn(auto* f) { return reinterpret_cast<void*>(f); }

void* want_matrix(const image_type& d, const image_type& s) {
  (void)d;
  // The library additionally refuses odd source widths and widths below 20
  // (8-bit) or 12 (16-bit), which the row kernels need.
  if (one_of(s.fourcc, bayer8))
    return s.width >= 20 && s.width % 2 == 0 ? fn(&matrix_filter_8) : nullptr;
  if (one_of(s.fourcc, bayer16))
    return s.width >= 12 && s.width % 2 == 0 ? fn(&matrix_filter_16) : nullptr;
  return nullptr;
}

void* want_edge(const image_type& d, const image_type& s) {
  const bool ok = one_of(s.fourcc, bayer8) && one_of(d.fourcc, {"RGB3", "RGB4"}) &&
                  s.width >= 36 && s.height >= 4 && s.width % 2 == 0;
  return ok ? fn(&transform_by_edge) : nullptr;
}

void* want_sharpness(const image_type&, const image_type& s) {
  return one_of(s.fourcc, {"Y16 ", "YUGp"}) ? fn(&sharpness_denoise_filter) : nullptr;
}

void* want_image_transform(const image_type& d, const image_type& s) {
  if (s.fourcc == code("YUGp")) return d.fourcc == code("RGB6") ? fn(&yugp_to_rgb6) : nullptr;
  if (s.fourcc == code("YU8p") && d.width >= 32) {
    if (d.fourcc == code("RGB4")) return fn(&yu8p_to_rgb4);
    if (d.fourcc == code("RGB3")) return fn(&yu8p_to_rgb3);
  }
  return nullptr;
}

void* want_tonemapping(const image_type& i) {
  const bool ok = i.width >= 16 && i.height >= 2 && one_of(i.fourcc, {"BA16", "GB16", "BG16", "RG16", "Y16 "});
  return ok ? fn(&tonemapping_filter) : nullptr;
}

int32_t random_size(test_rng& rng) {
  static const int32_t edges[] = {INT_MIN, INT_MIN + 1, -36, -32, -2, -1, 0, 1, 2, 3, 4, 5,
                                  11, 12, 13, 15, 16, 17, 19, 20, 21, 22, 31, 32, 33, 34,
                                  35, 36, 37, 38, 1920, 4097, INT_MAX - 1, INT_MAX};
  if (rng.chance(0.7)) return edges[rng.range(0, int(std::size(edges)) - 1)];
  return int32_t(rng.bits32());
}

// Mostly the codes some getter accepts, then the rest of the catalogue and
// codes outside it.
uint32_t random_code(test_rng& rng) {
  if (rng.chance(0.6))
    return code(rng.pick({"YU8p", "YUGp", "RGB3", "RGB4", "RGB6", "Y16 ", "BY8 ", "BA81", "RGGB",
                          "GRBG", "GBRG", "BA16", "GB16", "BG16", "RG16"}));
  if (rng.chance(0.6)) return catalogue[rng.range(0, int(std::size(catalogue)) - 1)].value;
  return rng.chance(0.5) ? rng.bits32() : catalogue[rng.range(0, 51)].value ^ (1u << rng.range(0, 31));
}

// The type as the last 16 bytes before a guard page: a getter reading past
// the prefix faults.
struct guarded_type {
  guarded_region region{sizeof(image_type), true};
  image_type* put(const image_type& t) {
    std::memcpy(region.data(), &t, sizeof t);
    return reinterpret_cast<image_type*>(region.data());
  }
};

TEST(FrameConformance, GettersFollowTheirRules) {
  struct pair_getter {
    const char* name;
    void* (*want)(const image_type&, const image_type&);
  };
  const pair_getter getters[] = {{TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, want_matrix},
                                 {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, want_edge},
                                 {TAVRIX_FAMILY_SHARPNESS_DENOISE, want_sharpness},
                                 {TAVRIX_FAMILY_IMAGE_TRANSFORM, want_image_transform}};
  test_rng rng;
  guarded_type dst_slot, src_slot;
  for (const pair_getter& g : getters) {
    const auto get =
        reinterpret_cast<filter_getter>(tavrix_img_filter_get_function_address(g.name));
    ASSERT_NE(get, nullptr) << g.name;
    int accepted = 0;
    for (int i = 0; i < 60000; ++i) {
      const image_type d{random_code(rng), random_size(rng), random_size(rng), int32_t(rng.bits32())};
      const image_type s{random_code(rng), random_size(rng), random_size(rng), int32_t(rng.bits32())};
      // Other capability bits never matter; without 0x400 the types are not even looked at.
      const int32_t other = int32_t(rng.bits32() & ~0x400u);
      const bool avx2 = rng.chance(0.85);
      void* got = avx2 ? get(dst_slot.put(d), src_slot.put(s), other | 0x400)
                       : get(nullptr, nullptr, other);
      void* want = avx2 ? g.want(d, s) : nullptr;
      accepted += want != nullptr;
      ASSERT_EQ(got, want) << g.name << " dst " << std::hex << d.fourcc << std::dec << " " << d.width
                           << "x" << d.height << " src " << std::hex << s.fourcc << std::dec << " "
                           << s.width << "x" << s.height << " features " << std::hex
                           << (avx2 ? other | 0x400 : other) << rng;
    }
    EXPECT_GT(accepted, 50) << g.name;
  }

  const auto tone = reinterpret_cast<in_place_filter_getter>(
      tavrix_img_filter_get_function_address(TAVRIX_FAMILY_TONEMAPPING));
  ASSERT_NE(tone, nullptr);
  int accepted = 0;
  for (int i = 0; i < 60000; ++i) {
    const image_type t{random_code(rng), random_size(rng), random_size(rng), int32_t(rng.bits32())};
    const int32_t other = int32_t(rng.bits32() & ~0x400u);
    const bool avx2 = rng.chance(0.85);
    void* got = avx2 ? tone(dst_slot.put(t), other | 0x400) : tone(nullptr, other);
    void* want = avx2 ? want_tonemapping(t) : nullptr;
    accepted += want != nullptr;
    ASSERT_EQ(got, want) << std::hex << t.fourcc << std::dec << " " << t.width << "x" << t.height
                         << rng;
  }
  EXPECT_GT(accepted, 50);
}

// The worked cases, spelled out.
TEST(FrameConformance, GetterExamples) {
  const auto get = [](const char* family) {
    return reinterpret_cast<filter_getter>(tavrix_img_filter_get_function_address(family));
  };
  const auto t = [](const char* c, int w, int h) { return image_type{code(c), w, h, 0}; };
  struct example {
    const char* family;
    image_type dst, src;
    void* want;
  };
  const example examples[] = {
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB4", 31, 8), t("YU8p", 64, 8), nullptr},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB4", 32, 8), t("YU8p", 1, 8), fn(&yu8p_to_rgb4)},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB3", 32, 1), t("YU8p", -5, -5), fn(&yu8p_to_rgb3)},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB4", 64, 8), t("YUGp", 64, 8), nullptr},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB6", 1, 1), t("YUGp", 0, 0), fn(&yugp_to_rgb6)},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB6", -3, -3), t("YUGp", 64, 8), fn(&yugp_to_rgb6)},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 0, 0), t("RGGB", 37, 4), nullptr},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 0, 0), t("RGGB", 34, 4), nullptr},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 0, 0), t("RGGB", 36, 3), nullptr},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB3", 0, 0), t("RGGB", 36, 4), fn(&transform_by_edge)},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB6", 36, 4), t("RGGB", 36, 4), nullptr},
      {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, t("MJPG", 0, 0), t("RGGB", 64, 8), fn(&matrix_filter_8)},
      {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, t("RGB6", 0, 0), t("BA16", 64, 8), fn(&matrix_filter_16)},
      {TAVRIX_FAMILY_SHARPNESS_DENOISE, t("Y800", -1, -1), t("YUGp", -1, -1),
       fn(&sharpness_denoise_filter)},
  };
  for (const example& e : examples) {
    EXPECT_EQ(get(e.family)(&e.dst, &e.src, 0x400), e.want) << e.family;
    EXPECT_EQ(get(e.family)(&e.dst, &e.src, ~0x400), nullptr) << e.family;
  }
  const auto tone = reinterpret_cast<in_place_filter_getter>(
      tavrix_img_filter_get_function_address(TAVRIX_FAMILY_TONEMAPPING));
  const image_type tone_cases[] = {t("RG16", 15, 2), t("RG16", 16, 1), t("BA81", 64, 64)};
  for (const image_type& c : tone_cases) EXPECT_EQ(tone(&c, 0x400), nullptr);
  const image_type ok = t("Y16 ", 16, 2);
  EXPECT_EQ(tone(&ok, 0x400 | 0x7FFFF800), fn(&tonemapping_filter));
}

}  // namespace
}  // namespace tavrix::test
