// SPDX-License-Identifier: MIT
// What makes tavrix_img_filter_dll_avx2 itself: its version text and its
// rule for the host's bits. It runs the AVX2 rows only, and only for a host
// that announces AVX2 (and with it FMA) in cpu_features.
#include "simd/row_set.h"
#include "tavrix/img_filter.h"

namespace tavrix {

// The version, readable in the module file itself (`strings`, or
// tavrix-filter info): the module exports nothing but its lookup.
namespace {
[[gnu::used]] constexpr char module_version[] =
    "tavrix_img_filter_dll_avx2 version " TAVRIX_IMG_FILTER_VERSION_STRING;
}  // namespace

row_set active_row_set() { return row_set::avx2; }

bool module_serves(int32_t cpu_features) {
  return (cpu_features & TAVRIX_CPU_FEATURE_AVX2) != 0;
}

}  // namespace tavrix
