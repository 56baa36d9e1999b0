// SPDX-License-Identifier: MIT
// Floating-point state of a filter call. Hosts may leave any rounding mode,
// flush-to-zero, denormals-are-zero or unmasked exceptions in MXCSR (x86-64)
// or FPCR (aarch64); every filter sets the default state once on entry
// (round to nearest, ties to even, all exceptions masked, no flushing, NaN
// operands propagated rather than replaced by the default NaN) and restores
// the caller's word on return, so results are bit-identical whatever the
// caller's state.
#pragma once

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif
#include <cstdint>

namespace tavrix {

#if defined(__x86_64__)
class scoped_default_fp_state {
 public:
  // 0x1F80: all six exception masks set, round to nearest, FTZ and DAZ off.
  static constexpr unsigned default_mxcsr = 0x1F80;

  __attribute__((always_inline)) scoped_default_fp_state() : saved_(_mm_getcsr()) {
    _mm_setcsr(default_mxcsr);
  }
  __attribute__((always_inline)) ~scoped_default_fp_state() { _mm_setcsr(saved_); }
  scoped_default_fp_state(const scoped_default_fp_state&) = delete;
  scoped_default_fp_state& operator=(const scoped_default_fp_state&) = delete;

 private:
  unsigned saved_;
};
#elif defined(__aarch64__)
class scoped_default_fp_state {
 public:
  // FPCR 0: round to nearest (RMode 0), no trapped exceptions, FZ, FZ16
  // and DN (default NaN) off, AH off.
  static constexpr uint64_t default_fpcr = 0;

  __attribute__((always_inline)) scoped_default_fp_state() {
    asm volatile("mrs %0, fpcr" : "=r"(saved_));
    asm volatile("msr fpcr, %0" : : "r"(default_fpcr) : "memory");
  }
  __attribute__((always_inline)) ~scoped_default_fp_state() {
    asm volatile("msr fpcr, %0" : : "r"(saved_) : "memory");
  }
  scoped_default_fp_state(const scoped_default_fp_state&) = delete;
  scoped_default_fp_state& operator=(const scoped_default_fp_state&) = delete;

 private:
  uint64_t saved_;
};
#endif

}  // namespace tavrix
