// SPDX-License-Identifier: MIT
// Random calls of every filter family, for the fuzzer and the robustness
// tests (threads, floating-point state).
//
// A case is one call a host may make within the contract: a record the
// getter accepts, sizes inside the family's domain, pitches positive,
// negative or padded, continuation lines present exactly when the flags ask
// for them, parameters including not-a-number, infinities and extreme
// matrices. Every image, the tone-mapping state and its scratch buffer live
// in guarded memory. After the call, check() tells whether the source is
// unchanged, nothing outside the contract was written and, where a model
// exists, the output equals it byte for byte.
//
// The choices come from a case_source: a test_rng in the tests, the bytes
// of the input in the fuzzer (pixel contents then come from a generator
// seeded by the input, so inputs stay short).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/guarded_image.h"
#include "support/test_rng.h"
#include "tavrix/img_filter.h"

namespace tavrix::test {

class case_source {
 public:
  virtual ~case_source() = default;
  // A number in [0, bound), bound >= 1.
  virtual uint64_t below(uint64_t bound) = 0;

  int range(int lo, int hi) { return lo + int(below(uint64_t(int64_t(hi) - lo) + 1)); }
  bool chance(unsigned percent) { return below(100) < percent; }
  uint32_t bits32() { return uint32_t(below(uint64_t(1) << 32)); }
  uint64_t bits64() { return uint64_t(bits32()) << 32 | bits32(); }
  // A float a hostile host may pass: special values, extremes, denormals,
  // random bit patterns, or an ordinary value in [lo, hi].
  float hostile_float(float lo, float hi);
};

class rng_source final : public case_source {
 public:
  explicit rng_source(test_rng& rng) : rng_(rng) {}
  uint64_t below(uint64_t bound) override { return uint64_t(rng_.uniform(0, int64_t(bound - 1))); }

 private:
  test_rng& rng_;
};

// Reads the choices from fuzz input bytes, little-endian, as few as the
// bound needs; an exhausted input yields zeros (the smallest choice).
class byte_source final : public case_source {
 public:
  byte_source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t below(uint64_t bound) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

enum class family {
  yuv_to_rgb,
  edge_demosaic,
  matrix_transform,
  tonemapping,
  sharpness_denoise,
  gradient_demosaic
};
inline constexpr family all_families[] = {family::yuv_to_rgb,        family::edge_demosaic,
                                          family::matrix_transform,  family::tonemapping,
                                          family::sharpness_denoise, family::gradient_demosaic};
const char* family_name(family f);          // "yuv_to_rgb", ...
bool family_from_name(const std::string& name, family& f);

// One filter call with its own guarded images.
class filter_case {
 public:
  virtual ~filter_case() = default;
  virtual std::string describe() const = 0;
  // The filter the export and the getter hand out for this case's types
  // (looked up again on every call).
  virtual void* look_up() const = 0;
  // Calls the filter once (looked up when the case was made).
  virtual void run() = 0;
  // Restores everything the call may write to its state before run().
  virtual void reset() = 0;
  // "" when the last run kept the contract (and matched the model, if one
  // exists); otherwise what went wrong.
  virtual std::string check() = 0;
  // Everything the call writes, for comparing runs with each other.
  virtual std::vector<uint8_t> output() const = 0;
  // The same with every f32 that is not a number (in "YUfp" samples and the
  // tone-mapping state) as one pattern: IEEE arithmetic leaves open which
  // operand's payload a result carries, and builds for different
  // processors (or compilers) choose differently. For comparing builds.
  virtual std::vector<uint8_t> output_up_to_nan_payloads() const = 0;
  // The same picture converted as horizontal strips by separate calls, one
  // closure per strip, whose results together must equal run(). Empty for
  // a family or case that cannot be split. `parts` is a wish, not a promise.
  virtual std::vector<std::function<void()>> strip_calls(int parts) { (void)parts; return {}; }
  // True when check() compares with a per-pixel model.
  virtual bool has_model() const = 0;
};

// How far a case's records reach. Ordinary cases hold images of a few
// hundred pixels in guarded memory, every byte checked. The others put
// their images in reserved address space (sparse_image): `far_apart` has
// pitch 0, INT32_MIN where the lines allow it, pitches and plane offsets
// whose offsets come near the 32-bit limit, with small widths;
// `long_lines` widths from 2^23 pixels; `lines_past_2gib` rows longer than
// 2^31 bytes (they overlap their neighbours: no pitch reaches past them).
// Their results are compared with the model at the rows' ends, and they
// are not split into strips.
enum class case_reach { ordinary, far_apart, long_lines, lines_past_2gib };

std::unique_ptr<filter_case> make_case(family f, case_source& src,
                                       case_reach reach = case_reach::ordinary);
// The reaching cases (sparse_cases.cc); make_case calls it.
std::unique_ptr<filter_case> make_sparse_case(family f, case_source& src, case_reach reach);

// The export through which cases find their filters: by default the library
// linked into the test program; a loaded module's export makes the cases
// run that build of the module.
using export_fn = void* (*)(const char* family_getter);
void use_export(export_fn lookup);

// MXCSR values a host may leave behind: every rounding mode, FTZ, DAZ and
// unmasked exceptions, alone and combined. The first is the default.
std::vector<unsigned> hostile_mxcsr_values();

// Offset of the first byte outside lines 0 .. height - 1 (row bytes of
// every plane) where img differs from snapshot, or -1.
ptrdiff_t first_change_outside_lines(const guarded_image& img, const std::vector<uint8_t>& snapshot,
                                     int height);

}  // namespace tavrix::test
