// SPDX-License-Identifier: MIT
// The library frame, each concern once: the export's name table, every
// getter's acceptance rule (one table of worked cases and the rules
// written out over random types), and the whole format catalogue with the
// public header's Bayer table.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "edge_demosaic/edge_demosaic_filter.h"
#include "filter_module/getters.h"
#include "image/image.h"
#include "matrix_transform/matrix_transform_filter.h"
#include "sharpness_denoise/sharpness_denoise_filter.h"
#include "support/built_module.h"
#include "support/guarded_image.h"
#include "support/platform.h"
#include "support/test_rng.h"
#include "tavrix/img_filter.h"
#include "tonemapping/tonemapping_filter.h"
#include "yuv_to_rgb/yuv_to_rgb_filter.h"

namespace tavrix::test {
namespace {

const built_module& module() { return module_as_host_loads_it(); }

constexpr int32_t avx2 = TAVRIX_CPU_FEATURE_AVX2;

constexpr uint32_t code(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

void* fn(auto* f) { return reinterpret_cast<void*>(f); }

// The public header's names are the interface: the strings hosts pass.
static_assert(std::string_view(TAVRIX_FAMILY_TRANSFORM_BY_MATRIX) == "get_transform_by_matrix_func");
static_assert(std::string_view(TAVRIX_FAMILY_TRANSFORM_BY_EDGE) == "get_transform_by_edge_func");
static_assert(std::string_view(TAVRIX_FAMILY_SHARPNESS_DENOISE) == "get_sharpness_denoise_func");
static_assert(std::string_view(TAVRIX_FAMILY_TONEMAPPING) == "get_tonemapping_func");
static_assert(std::string_view(TAVRIX_FAMILY_IMAGE_TRANSFORM) == "get_image_transform_func");

// ---- the export -------------------------------------------------------------

// Each name through the module as a host loads it (the five answers are
// getters of that module) and through the library itself (the answer is
// that family's getter); each name flush against a guard page, so no byte
// after its NUL is read.
TEST(Export, NameTable) {
  ASSERT_NE(module().handle, nullptr) << "cannot load " TAVRIX_MODULE_PATH;
  ASSERT_NE(module().lookup, nullptr);
  struct name_case {
    const char* name;
    void* want;
  };
  const name_case cases[] = {
      {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, fn(&get_transform_by_matrix_func)},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, fn(&get_transform_by_edge_func)},
      {TAVRIX_FAMILY_SHARPNESS_DENOISE, fn(&get_sharpness_denoise_func)},
      {TAVRIX_FAMILY_TONEMAPPING, fn(&get_tonemapping_func)},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM, fn(&get_image_transform_func)},
      {TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT, fn(&get_transform_by_gradient_func)},
      {"get_transform_by_gradient_fun", nullptr},
      {"get_image_transform_func ", nullptr},
      {"GET_IMAGE_TRANSFORM_FUNC", nullptr},
      {"Get_image_transform_func", nullptr},
      {"get_image_transform_fun", nullptr},
      {"get_image_transform_funcc", nullptr},
      {" get_tonemapping_func", nullptr},
      {"get_tonemapping_func\n", nullptr},
      {"get_tonemapping", nullptr},
      {"get_", nullptr},
      {"", nullptr},
  };
  const void* base = platform::module_base_of(reinterpret_cast<void*>(module().lookup));
  for (const name_case& c : cases) {
    const size_t n = std::strlen(c.name) + 1;
    guarded_region r(n, true);
    std::memcpy(r.data(), c.name, n);
    const char* name = reinterpret_cast<const char*>(r.data());
    EXPECT_EQ(tavrix_img_filter_get_function_address(name), c.want) << '"' << c.name << '"';
    void* loaded = module().lookup(name);
    EXPECT_EQ(loaded != nullptr, c.want != nullptr) << '"' << c.name << '"';
    if (loaded) {
      EXPECT_EQ(platform::module_base_of(loaded), base) << c.name;
    }
  }
  // Deliberate: a null name gives null rather than a crash.
  EXPECT_EQ(tavrix_img_filter_get_function_address(nullptr), nullptr);
  EXPECT_EQ(module().lookup(nullptr), nullptr);
}

TEST(Export, OnlyOtherSymbolsAreHidden) {
  ASSERT_NE(module().handle, nullptr);
  for (const char* name : {"_ZN6tavrix12yu8p_to_rgb4EP12image_bufferPKS0_", "yu8p_to_rgb4",
                           TAVRIX_FAMILY_TONEMAPPING, "_ZN6tavrix11bayer_phaseEj"})
    EXPECT_EQ(platform::module_symbol(module().handle, name), nullptr) << name;
}

// ---- the format catalogue -------------------------------------------------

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

TEST(Catalogue, EveryRowAndEveryNeighbouringCode) {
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

// ---- the getters: worked cases ---------------------------------------------

image_type t(const char* c, int w, int h) { return image_type{code(c), w, h, 0}; }

constexpr int32_t big = 2147483647;

// One row per case: the family, the types (the tone-mapping getter reads
// only `src`), the capability bits and the filter expected. Every accepted
// row is also asked with other bits beside 0x400 and without it.
struct getter_case {
  const char* family;
  image_type dst, src;
  void* want;
  int32_t features = avx2;
};

const getter_case getter_cases[] = {
    // planar YUV to RGB: the destination width is tested, not the source's
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB4", 32, 8), t("YU8p", 1, 8), fn(&yu8p_to_rgb4)},
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB4", 31, 8), t("YU8p", 64, 8), nullptr},
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB3", 32, 1), t("YU8p", -5, -5), fn(&yu8p_to_rgb3)},
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB3", 31, 64), t("YU8p", 64, 64), nullptr},
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB6", 32, 64), t("YU8p", 64, 64), nullptr},
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB6", 1, 1), t("YUGp", 0, 0), fn(&yugp_to_rgb6)},
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB6", -3, -3), t("YUGp", 64, 8), fn(&yugp_to_rgb6)},
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB4", 64, 8), t("YUGp", 64, 8), nullptr},
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, t("RGB4", 64, 64), t("YUfp", 64, 64), nullptr},
    // edge demosaic: an even source width of at least 36 and at least 4
    // lines (signed comparisons); the destination's size is never read
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 64, 64), t("RGGB", 36, 4), fn(&transform_by_edge)},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB3", 36, 4), t("BY8 ", 36, 4), fn(&transform_by_edge)},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB3", 0, 0), t("BA81", 100, 5), fn(&transform_by_edge)},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB3", -5, -5), t("GRBG", 36, 4), fn(&transform_by_edge),
     -1},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 1, 1), t("GBRG", big - 1, big), fn(&transform_by_edge),
     avx2 | 1},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 36, 4), t("RGGB", 36, 4), nullptr, 0x3ff},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 36, 4), t("RGGB", 36, 4), nullptr, ~avx2},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 36, 4), t("RGGB", 35, 4), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 36, 4), t("RGGB", 37, 4), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 36, 4), t("GBRG", 34, 4), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 36, 4), t("RGGB", -36, 4), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 36, 4), t("RGGB", -big - 1, 4), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 36, 4), t("RGGB", 36, 3), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 36, 4), t("RGGB", 36, -4), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB6", 36, 4), t("RGGB", 36, 4), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB8", 36, 4), t("RGGB", 36, 4), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("rgb4", 36, 4), t("RGGB", 36, 4), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 36, 4), t("RG16", 36, 4), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 36, 4), t("Y800", 36, 4), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 36, 4), t("BGCP", 36, 4), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, t("RGB4", 36, 4), image_type{TAVRIX_FOURCC('B', 'Y', '8', 0), 36, 4, 0},
     nullptr},
    // matrix: the source code decides; the destination is the filter's affair
    {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, t("MJPG", 0, 0), t("RGGB", 64, 8), fn(&matrix_filter_8)},
    {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, t("RGB6", 64, 64), t("GBRG", 20, 2), fn(&matrix_filter_8)},
    {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, t("RGB3", 64, 64), t("RG16", 12, 2), fn(&matrix_filter_16)},
    {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, t("RGB6", 0, 0), t("BA16", 64, 8), fn(&matrix_filter_16)},
    {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, t("RGB3", 64, 64), t("Y16 ", 64, 64), nullptr},
    // widths the row kernels can never serve
    {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, t("RGB4", 64, 64), t("RGGB", 18, 64), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, t("RGB4", 64, 64), t("RGGB", 21, 64), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, t("RGB6", 64, 64), t("RG16", 10, 64), nullptr},
    {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, t("RGB6", 64, 64), t("RG16", 13, 64), nullptr},
    // sharpness and denoise: the source code only
    {TAVRIX_FAMILY_SHARPNESS_DENOISE, t("RGB3", 1, 1), t("Y16 ", 1, 1), fn(&sharpness_denoise_filter)},
    {TAVRIX_FAMILY_SHARPNESS_DENOISE, t("YUGp", 64, 64), t("YUGp", 64, 64), fn(&sharpness_denoise_filter)},
    {TAVRIX_FAMILY_SHARPNESS_DENOISE, t("Y800", -1, -1), t("YUGp", -1, -1), fn(&sharpness_denoise_filter)},
    {TAVRIX_FAMILY_SHARPNESS_DENOISE, t("Y16 ", 64, 64), t("Y800", 64, 64), nullptr},
    {TAVRIX_FAMILY_SHARPNESS_DENOISE, t("YUGp", 64, 64), t("YU8p", 64, 64), nullptr},
    // tone mapping: one image of at least 16 x 2, a 16-bit mosaic or "Y16 "
    {TAVRIX_FAMILY_TONEMAPPING, {}, t("RG16", 16, 2), fn(&tonemapping_filter)},
    {TAVRIX_FAMILY_TONEMAPPING, {}, t("BG16", 4096, 3072), fn(&tonemapping_filter)},
    {TAVRIX_FAMILY_TONEMAPPING, {}, t("GB16", 17, 3), fn(&tonemapping_filter)},
    {TAVRIX_FAMILY_TONEMAPPING, {}, t("BA16", 16, 2), fn(&tonemapping_filter), -1},
    {TAVRIX_FAMILY_TONEMAPPING, {}, t("Y16 ", 1 << 30, 1 << 30), fn(&tonemapping_filter)},
    {TAVRIX_FAMILY_TONEMAPPING, {}, t("Y16 ", 16, 2), fn(&tonemapping_filter), avx2 | 0x7FFFF800},
    {TAVRIX_FAMILY_TONEMAPPING, {}, t("Y16 ", 15, 2), nullptr},
    {TAVRIX_FAMILY_TONEMAPPING, {}, t("RG16", 15, 2), nullptr},
    {TAVRIX_FAMILY_TONEMAPPING, {}, t("RG16", 16, 1), nullptr},
    {TAVRIX_FAMILY_TONEMAPPING, {}, t("Y16 ", 16, 1), nullptr},
    {TAVRIX_FAMILY_TONEMAPPING, {}, t("BA81", 64, 64), nullptr},
    {TAVRIX_FAMILY_TONEMAPPING, {}, t("Y800", 64, 64), nullptr},
    {TAVRIX_FAMILY_TONEMAPPING, {}, t("YUGp", 64, 64), nullptr},
    {TAVRIX_FAMILY_TONEMAPPING, {}, t("RG16", 64, 64), nullptr, ~avx2},
};

void* ask(const getter_case& c, int32_t features) {
  void* const g = tavrix_img_filter_get_function_address(c.family);
  if (std::string_view(c.family) == TAVRIX_FAMILY_TONEMAPPING)
    return reinterpret_cast<in_place_filter_getter>(g)(&c.src, features);
  return reinterpret_cast<filter_getter>(g)(&c.dst, &c.src, features);
}

TEST(Getters, WorkedCases) {
  for (const getter_case& c : getter_cases) {
    EXPECT_EQ(ask(c, c.features), c.want)
        << c.family << " dst " << std::string(reinterpret_cast<const char*>(&c.dst.fourcc), 4) << " "
        << c.dst.width << " src " << std::string(reinterpret_cast<const char*>(&c.src.fourcc), 4)
        << " " << c.src.width << "x" << c.src.height << " features " << std::hex << c.features;
    if (c.want == nullptr) continue;
    // Other capability bits never matter; a clear 0x400 bit always refuses.
    EXPECT_EQ(ask(c, avx2 | ~avx2), c.want) << c.family;
    for (int32_t other : {0, 0x3ff, ~avx2, 0x800}) EXPECT_EQ(ask(c, other), nullptr) << c.family;
  }
}

// ---- the acceptance rules, written out ----

bool one_of(uint32_t v, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (code(n) == v) return true;
  return false;
}

const std::initializer_list<const char*> bayer8 = {"BY8 ", "BA81", "RGGB", "GRBG", "GBRG"};
const std::initializer_list<const char*> bayer16 = {"BA16", "GB16", "BG16", "RG16"};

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

TEST(Getters, FollowTheirRulesOverRandomTypes) {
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

// The public header's Bayer table is the catalogue's: each code with its
// phase and depth, its layout the colours its phase puts first.
TEST(Catalogue, PublicBayerTable) {
  const char* const first_colours[] = {"BGGR", "GBRG", "GRBG", "RGGB"};  // by phase
  ASSERT_EQ(std::size(tavrix_bayer_codes), 9u);
  for (const tavrix_bayer_code& b : tavrix_bayer_codes) {
    const catalogue_row* r = find_row(b.fourcc);
    ASSERT_NE(r, nullptr) << b.layout;
    EXPECT_EQ(b.phase, r->phase) << r->name;
    EXPECT_EQ(b.bits_per_sample, r->bits) << r->name;
    EXPECT_STREQ(b.layout, first_colours[b.phase]) << r->name;
  }
}

}  // namespace
}  // namespace tavrix::test
