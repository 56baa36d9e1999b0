// SPDX-License-Identifier: MIT
// The calling thread's floating-point control word as x86-64's MXCSR, so
// that the suites that call the filters under a host's hostile state run on
// aarch64 too: there the rounding mode and flush-to-zero of the word are
// set in FPCR (its RMode and FZ; FZ stands for both FTZ and DAZ, and the
// exception masks for no trapping) and read back in the same terms.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace tavrix::test {

#if defined(__x86_64__)
inline unsigned fp_control_word() { return _mm_getcsr(); }
inline void set_fp_control_word(unsigned word) { _mm_setcsr(word); }
#elif defined(__aarch64__)
// MXCSR rounding control 0 nearest, 1 down, 2 up, 3 toward zero; FPCR RMode
// 0 nearest, 1 up, 2 down, 3 toward zero.
inline unsigned fp_control_word() {
  uint64_t fpcr;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  const unsigned rmode = unsigned(fpcr >> 22) & 3u;
  const unsigned rc = rmode == 1 ? 2u : rmode == 2 ? 1u : rmode;
  const bool fz = (fpcr >> 24 & 1) != 0;
  return 0x1F80u | rc << 13 | (fz ? 0x8040u : 0u);
}
inline void set_fp_control_word(unsigned word) {
  const unsigned rc = word >> 13 & 3u;
  const uint64_t rmode = rc == 1 ? 2u : rc == 2 ? 1u : rc;
  const bool fz = (word & 0x8040u) != 0;
  const uint64_t fpcr = rmode << 22 | (fz ? uint64_t(1) << 24 : 0);
  asm volatile("msr fpcr, %0" : : "r"(fpcr) : "memory");
}
#endif

}  // namespace tavrix::test
