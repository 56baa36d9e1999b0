// SPDX-License-Identifier: MIT
// What makes the portable module tavrix_img_filter itself: its version text,
// a host's bits ignored, and the rows chosen from what the processor reports.
// On x86-64 that is the AVX-512 rows (of the families that have them) where
// the processor and the operating system support AVX-512 F, BW, DQ and VL,
// else the AVX2 rows where they support AVX2 and FMA, else the 128-bit
// rows built with FMA where they support FMA and AVX (the families whose
// rows fuse), else the 128-bit rows; on aarch64 the 128-bit (NEON) rows.
// All give the same bytes, so a host that announces AVX2 on a processor
// without it, or announces nothing, gets the same filters.
#include "simd/row_set.h"
#include "tavrix/img_filter.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tavrix {

namespace {
[[gnu::used]] constexpr char module_version[] =
    "tavrix_img_filter version " TAVRIX_IMG_FILTER_VERSION_STRING;

#if defined(__x86_64__)
// Processor and operating system both: CPUID.1 reports FMA, AVX and
// OSXSAVE, and XCR0 says the OS saves the SSE and AVX register state (bits
// 1 and 2), for the 128-bit rows built with AVX and FMA; the AVX2 rows need
// CPUID.7.0's AVX2 besides. Asked by every getter call (a few hundred
// cycles), so that the module keeps no state.
bool processor_runs_fma_rows() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const unsigned fma = 1u << 12, osxsave = 1u << 27, avx = 1u << 28;
  if ((c & (fma | osxsave | avx)) != (fma | osxsave | avx)) return false;
  unsigned xcr0_low, xcr0_high;
  asm volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  return (xcr0_low & 6u) == 6u;
}

bool processor_runs_avx2_rows() {
  if (!processor_runs_fma_rows()) return false;
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const unsigned avx2 = 1u << 5;
  return (b & avx2) != 0;
}

// Besides: CPUID.7.0 reports AVX-512 F, DQ, BW and VL, and XCR0 says the OS
// saves the opmask and all 32 vector registers at their full width (bits
// 5, 6 and 7).
bool processor_runs_avx512_rows() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const unsigned f = 1u << 16, dq = 1u << 17, bw = 1u << 30, vl = 1u << 31;
  if ((b & (f | dq | bw | vl)) != (f | dq | bw | vl)) return false;
  unsigned xcr0_low, xcr0_high;
  asm volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  return (xcr0_low & 0xE6u) == 0xE6u;
}
#endif

}  // namespace

row_set active_row_set() {
#if defined(__x86_64__)
  if (!processor_runs_avx2_rows())
    return processor_runs_fma_rows() ? row_set::v128_fma : row_set::v128;
  return processor_runs_avx512_rows() ? row_set::avx512 : row_set::avx2;
#else
  return row_set::v128;
#endif
}

bool module_serves(int32_t /*cpu_features*/) { return true; }

}  // namespace tavrix
