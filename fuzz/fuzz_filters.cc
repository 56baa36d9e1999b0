// SPDX-License-Identifier: MIT
// libFuzzer target: the input becomes a family, a call the getter accepts
// (records, sizes, pitches, flags, continuation lines, parameters) and a
// floating-point control state the host leaves in MXCSR. The filter runs on
// guarded images (sparse ones for records that reach far); any fault,
// stray write, change of the source, change of the caller's MXCSR or
// difference from the per-pixel model aborts. Then,
// for the families that read neighbour lines across strips, the same
// picture is converted again as 2 to 5 strips with continuation flags and
// must come out the same.
//
// TAVRIX_FUZZ_FAMILY=<family> (yuv_to_rgb, edge_demosaic, matrix_transform,
// tonemapping, sharpness_denoise) keeps the run on one family; without it
// the first input byte chooses.
#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/random_cases.h"

namespace {

using namespace tavrix::test;

bool one_family = false;
bool describe_cases = false;  // TAVRIX_FUZZ_DESCRIBE set: every case is printed before it runs
family only = family::yuv_to_rgb;

[[noreturn]] void fail(const filter_case& c, const std::string& what) {
  std::fprintf(stderr, "\n*** %s\n*** case: %s\n", what.c_str(), c.describe().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  describe_cases = std::getenv("TAVRIX_FUZZ_DESCRIBE") != nullptr;
  if (const char* name = std::getenv("TAVRIX_FUZZ_FAMILY")) {
    if (!family_from_name(name, only)) {
      std::fprintf(stderr, "unknown family %s\n", name);
      std::exit(2);
    }
    one_family = true;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<unsigned> modes = hostile_mxcsr_values();
  byte_source src(data, size);
  const family f = one_family ? only : all_families[src.below(std::size(all_families))];
  const unsigned mxcsr = modes[src.below(modes.size())];
  // Now and then records that reach far (pitch 0, INT32_MIN, offsets near
  // the 32-bit limit): about one input in 512, told by its last two bytes,
  // so that every other input still means the case it meant before (a
  // choice drawn here would have shifted the meaning of the whole corpus).
  // Such a case costs many ordinary ones (address space reserved and
  // released, windows modelled). Long lines only in the test suite: one of
  // 2^23 pixels takes a second or more here.
  const bool far = size >= 2 && data[size - 1] == 0xFA && data[size - 2] < 128;
  const case_reach reach = far ? case_reach::far_apart : case_reach::ordinary;
  const auto c = make_case(f, src, reach);
  if (describe_cases) std::fprintf(stderr, "case: %s\n", c->describe().c_str());
  _mm_setcsr(mxcsr);
  c->run();
  const unsigned after = _mm_getcsr();
  _mm_setcsr(0x1f80);
  if (after != mxcsr) fail(*c, "MXCSR " + std::to_string(mxcsr) + " came back as " + std::to_string(after));
  const std::string err = c->check();
  if (!err.empty()) fail(*c, err);

  const std::vector<std::function<void()>> strips = c->strip_calls(src.range(2, 5));
  if (strips.size() >= 2) {
    c->reset();
    for (const auto& call : strips) call();
    const std::string strip_err = c->check();
    if (!strip_err.empty()) fail(*c, std::to_string(strips.size()) + " strips: " + strip_err);
  }
  return 0;
}
