// SPDX-License-Identifier: MIT
// The export and the getters on a processor without AVX: a host calls them
// to learn whether it may use the module at all. This program is plain
// x86-64 code and reaches the module only through dlopen, so CI can run it
// under an emulated older processor (.ci/steps/qemu.sh); there the host's
// own capability test clears bit 0x400 and every getter must refuse.
#if defined(__AVX__)
#error "this test must be built for baseline x86-64"
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tavrix/img_filter.h"
#include "support/built_module.h"

namespace {

const tavrix::test::built_module& module() { return tavrix::test::module_as_host_loads_it(); }

// What a host announces: 0x400 only when the processor has AVX2 and FMA.
int32_t host_cpu_features() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? TAVRIX_CPU_FEATURE_AVX2 : 0;
}

image_type type(uint32_t code, int w, int h) { return image_type{code, w, h, 0}; }

// Pairs every getter accepts when 0x400 is set.
struct accepted_pair {
  const char* family;
  image_type dst, src;
};

const accepted_pair accepted[] = {
    {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, type(TAVRIX_FOURCC_RGB4, 64, 8), type(TAVRIX_FOURCC_RGGB, 64, 8)},
    {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, type(TAVRIX_FOURCC_RGB6, 64, 8), type(TAVRIX_FOURCC_BA16, 64, 8)},
    {TAVRIX_FAMILY_TRANSFORM_BY_EDGE, type(TAVRIX_FOURCC_RGB3, 36, 4), type(TAVRIX_FOURCC_BY8, 36, 4)},
    {TAVRIX_FAMILY_SHARPNESS_DENOISE, type(TAVRIX_FOURCC_Y16, 64, 8), type(TAVRIX_FOURCC_Y16, 64, 8)},
    {TAVRIX_FAMILY_SHARPNESS_DENOISE, type(TAVRIX_FOURCC_YUGP, 64, 8), type(TAVRIX_FOURCC_YUGP, 64, 8)},
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, type(TAVRIX_FOURCC_RGB4, 32, 2), type(TAVRIX_FOURCC_YU8P, 32, 2)},
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, type(TAVRIX_FOURCC_RGB3, 32, 2), type(TAVRIX_FOURCC_YU8P, 32, 2)},
    {TAVRIX_FAMILY_IMAGE_TRANSFORM, type(TAVRIX_FOURCC_RGB6, 1, 1), type(TAVRIX_FOURCC_YUGP, 1, 1)},
    {TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT, type(TAVRIX_FOURCC_RGB6, 16, 8), type(TAVRIX_FOURCC_RG16, 16, 8)},
    {TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT, type(TAVRIX_FOURCC_RGB3, 16, 8), type(TAVRIX_FOURCC_RGGB, 16, 8)},
};

void* ask(const accepted_pair& p, int32_t features) {
  auto g = reinterpret_cast<filter_getter>(module().lookup(p.family));
  return g ? g(&p.dst, &p.src, features) : reinterpret_cast<void*>(1);
}

void* ask_tone(int32_t features) {
  auto g = reinterpret_cast<in_place_filter_getter>(module().lookup(TAVRIX_FAMILY_TONEMAPPING));
  const image_type t = type(TAVRIX_FOURCC_RG16, 64, 4);
  return g ? g(&t, features) : reinterpret_cast<void*>(1);
}

// Under emulation the processor must really lack AVX2, or the run proves
// nothing.
TEST(BaselineCpu, EmulatedProcessorLacksAvx2) {
  if (std::getenv("TAVRIX_EXPECT_NO_AVX2") == nullptr) GTEST_SKIP() << "not emulated";
  EXPECT_EQ(host_cpu_features(), 0);
}

// The export and the getters with the host's own capability bits: the
// export answers every family; on a processor without AVX2 every getter
// refuses; on one with it every accepted pair gets a filter. With
// 0x400 clear every getter refuses anywhere, whatever the other bits.
// The portable module hands out the same filter whatever the bits, on
// every processor (its 128-bit rows where the processor lacks AVX2).
TEST(BaselineCpu, GettersFollowBit0x400) {
  ASSERT_NE(module().lookup, nullptr);
  const bool needs_bit = tavrix::test::module_needs_avx2_bit();
  const int32_t features = host_cpu_features();
  for (const accepted_pair& p : accepted) {
    void* with = ask(p, TAVRIX_CPU_FEATURE_AVX2);
    EXPECT_NE(with, nullptr) << p.family;
    EXPECT_EQ(ask(p, TAVRIX_CPU_FEATURE_AVX2 | 0x7fff0000), with) << p.family;
    EXPECT_EQ(ask(p, features), features || !needs_bit ? with : nullptr) << p.family;
    for (int32_t other : {0, 0x3ff, ~TAVRIX_CPU_FEATURE_AVX2, 0x800})
      EXPECT_EQ(ask(p, other), needs_bit ? nullptr : with) << p.family << " features " << other;
    // The filter handed out lies in the module itself.
    const void* base = tavrix::test::platform::module_base_of(reinterpret_cast<void*>(module().lookup));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(tavrix::test::platform::module_base_of(with), base) << p.family;
  }
  void* tone = ask_tone(TAVRIX_CPU_FEATURE_AVX2);
  EXPECT_NE(tone, nullptr);
  EXPECT_EQ(ask_tone(features), features || !needs_bit ? tone : nullptr);
  EXPECT_EQ(ask_tone(~TAVRIX_CPU_FEATURE_AVX2), needs_bit ? nullptr : tone);
}

}  // namespace
