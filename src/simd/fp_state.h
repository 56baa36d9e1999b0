// SPDX-License-Identifier: MIT
// Floating-point state of a filter call. Hosts may leave any rounding mode,
// flush-to-zero, denormals-are-zero or unmasked exceptions in MXCSR; every
// filter sets the default state once on entry (round to nearest, ties to
// even, all exceptions masked, no flushing) and restores the caller's word
// on return, so results are bit-identical whatever the caller's state.
#pragma once

#include <xmmintrin.h>

namespace tavrix {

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

}  // namespace tavrix
