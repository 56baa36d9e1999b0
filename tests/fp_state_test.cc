// SPDX-License-Identifier: MIT
// Every family over random records, under every floating-point control
// state a host may leave behind (rounding modes, flush-to-zero,
// denormals-are-zero, unmasked exceptions): each result must be
// bit-identical to the default-mode result, no call may trap (not even on
// not-a-number parameters with every exception unmasked), and the caller's
// MXCSR and x87 control word must come back exactly as they were, and the
// upper halves of the vector registers clean (vzeroupper).
#include <cpuid.h>
#include <xmmintrin.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>

#include "support/built_module.h"
#include "support/random_cases.h"

namespace tavrix::test {
namespace {

struct fp_state {
  unsigned mxcsr;
  uint16_t x87;
  bool upper_vectors_dirty = false;
};

// XGETBV with ECX = 1 tells which state components are in use; bit 2 is
// the upper halves of the 256-bit registers. A filter that returns with
// them dirty makes the host's legacy SSE code that follows run several
// times slower. False where the processor cannot tell.
bool upper_vectors_in_use() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(0xD, 1, &a, &b, &c, &d) || (a & 4) == 0) return false;
  unsigned lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
  return (lo & 4) != 0;
}

uint16_t x87_control_word() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

void set_x87_control_word(uint16_t cw) { asm volatile("fldcw %0" : : "m"(cw)); }

// Runs the case's call with the given state in force and returns the state
// it left. Nothing between setting and reading the state computes in
// floating point.
fp_state run_under(filter_case& c, const fp_state& s) {
  const uint16_t x87_before = x87_control_word();
  set_x87_control_word(s.x87);
  _mm_setcsr(s.mxcsr);
  c.run();
  const bool dirty = upper_vectors_in_use();
  const fp_state after{_mm_getcsr(), x87_control_word(), dirty};
  _mm_setcsr(0x1f80);
  set_x87_control_word(x87_before);
  return after;
}

std::string hex(unsigned v) {
  std::ostringstream os;
  os << "0x" << std::hex << std::setw(4) << std::setfill('0') << v;
  return os.str();
}

class FloatingPointState : public ::testing::TestWithParam<family> {};

TEST_P(FloatingPointState, ResultsAndControlWordsIndependentOfTheCallersState) {
  // The cases call the built module as a host loads it (the DLL on Windows).
  ASSERT_NE(module_as_host_loads_it().lookup, nullptr) << "cannot load " TAVRIX_MODULE_PATH;
  use_export(module_as_host_loads_it().lookup);
  test_rng rng;
  rng_source src(rng);
  constexpr uint16_t x87_default = 0x037f;
  std::vector<fp_state> states;
  for (unsigned m : hostile_mxcsr_values()) states.push_back({m, x87_default});
  // x87: round up, single precision, every exception unmasked.
  states.push_back({0x1f80, 0x0840});
  const int cases = GetParam() == family::tonemapping ? 30 : 100;
  for (int i = 0; i < cases; ++i) {
    auto c = make_case(GetParam(), src);
    c->run();
    ASSERT_EQ(c->check(), "") << c->describe() << rng;
    const std::vector<uint8_t> want = c->output();
    for (const fp_state& s : states) {
      c->reset();
      const fp_state after = run_under(*c, s);
      EXPECT_EQ(hex(after.mxcsr), hex(s.mxcsr)) << "MXCSR changed; " << c->describe() << rng;
      EXPECT_EQ(hex(after.x87), hex(s.x87)) << "x87 control word changed; " << c->describe() << rng;
      EXPECT_FALSE(after.upper_vectors_dirty)
          << "upper vector halves left dirty (no vzeroupper); " << c->describe() << rng;
      ASSERT_TRUE(c->output() == want)
          << "result differs under MXCSR " << hex(s.mxcsr) << " x87 " << hex(s.x87) << "; "
          << c->describe() << rng;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, FloatingPointState, ::testing::ValuesIn(all_families),
                         [](const auto& info) { return std::string(family_name(info.param)); });

}  // namespace
}  // namespace tavrix::test
