// SPDX-License-Identifier: MIT
// The same calls on two builds of the module: a fixed list of random cases
// (seeds 1 .. N for every family) run through the module loaded from the
// given path, one line per case with a 64-bit hash of everything the call
// wrote (every f32 that is not a number as one pattern: IEEE leaves the
// payload open, and builds differ in it) and whether it matched the
// per-pixel model. .ci/steps/windows.sh runs it on the Linux module and on
// the DLL under wine, .ci/steps/portable.sh on the AVX2 module, the portable
// module on emulated x86-64 processors and the aarch64 module under
// qemu-aarch64, and each compares the listings byte for byte.
//
// Usage: cross_build_outputs MODULE [cases-per-family]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/platform.h"
#include "support/random_cases.h"
#include "support/test_rng.h"

namespace {

using namespace tavrix::test;

uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODULE [cases-per-family]\n", argv[0]);
    return 2;
  }
  const int cases = argc > 2 ? std::atoi(argv[2]) : 40;
  void* module = platform::load_module(argv[1]);
  auto lookup = module ? reinterpret_cast<export_fn>(
                             platform::module_symbol(module, "tavrix_img_filter_get_function_address"))
                       : nullptr;
  if (!lookup) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 2;
  }
  use_export(lookup);
  int failures = 0;
  for (family f : all_families)
    for (int seed = 1; seed <= cases; ++seed) {
      test_rng rng(uint64_t(seed) * 0x9E3779B97F4A7C15ull ^ uint64_t(f));
      rng_source src(rng);
      auto c = make_case(f, src);
      c->run();
      const std::string problem = c->check();
      failures += !problem.empty();
      std::printf("%s %d %016llx %s\n", family_name(f), seed,
                  (unsigned long long)fnv1a(c->output_up_to_nan_payloads()),
                  problem.empty() ? "ok" : "FAILED");
      if (!problem.empty()) std::fprintf(stderr, "%s: %s\n", c->describe().c_str(), problem.c_str());
    }
  return failures == 0 ? 0 : 1;
}
