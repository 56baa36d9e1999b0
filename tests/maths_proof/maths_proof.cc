// SPDX-License-Identifier: MIT
// Exhaustive proof of the library's own maths (not part of CI: it takes
// minutes on many cores). Usage: maths_proof [threads] [expf|hue|both] [dir]
//
// expf: every one of the 2^32 float inputs against MPFR's correctly rounded
//   e^x (precision 24, the float exponent range, subnormals); writes every
//   input where the C library's expf differs from the correct result to
//   dir/expf_glibc_differences.txt, checks the test models' exponential
//   (the C library's double exp rounded to float) on the tone curve's
//   domain -8 .. 8, and lists the hardest inputs (e^x closest to a midpoint
//   between two floats).
// hue: every one of the 2^32 float hues: float(cos(hue * pi)) and
//   float(sin(hue * pi)) of the library against the C library's double cos
//   and sin rounded to float, bit for bit (NaNs included); lists the hues
//   whose C library result lies closest to a midpoint between two floats.
#include <gmp.h>
#include <mpfr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "maths/maths.h"

namespace {

using u32 = uint32_t;
using u64 = uint64_t;

float f32(u32 b) { return __builtin_bit_cast(float, b); }
u32 bits(float f) { return __builtin_bit_cast(u32, f); }

constexpr u64 all_inputs = u64(1) << 32;
constexpr u64 chunk = u64(1) << 20;
constexpr size_t hardest_kept = 24;

struct hard_case {
  double distance;  // from the nearest midpoint, in units of the float ulp
  u32 input;
  u32 expected;
};

void keep_hardest(std::vector<hard_case>& v, hard_case c) {
  v.push_back(c);
  std::sort(v.begin(), v.end(), [](const hard_case& a, const hard_case& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.input < b.input);
  });
  if (v.size() > hardest_kept) v.pop_back();
}

// ---- expf ----

struct mpfr_float_exp {
  mpfr_t y;
  mpfr_t wide;
  mpfr_float_exp() {
    mpfr_init2(y, 24);
    mpfr_init2(wide, 160);
  }
  ~mpfr_float_exp() {
    mpfr_clear(y);
    mpfr_clear(wide);
  }
  float correctly_rounded(float x) {
    // Exponent range of float: results are subnormalised like float's.
    mpfr_set_emin(-148);
    mpfr_set_emax(128);
    const int t = mpfr_set_flt(y, x, MPFR_RNDN);
    const int t2 = mpfr_exp(y, y, MPFR_RNDN);
    mpfr_subnormalize(y, t2, MPFR_RNDN);
    (void)t;
    const float r = mpfr_get_flt(y, MPFR_RNDN);
    mpfr_set_emin(mpfr_get_emin_min());
    mpfr_set_emax(mpfr_get_emax_max());
    return r;
  }
  // |e^x - nearest midpoint| / ulp of the result, from 160 bits.
  double midpoint_distance(float x, float rounded) {
    mpfr_set_flt(wide, x, MPFR_RNDN);
    mpfr_exp(wide, wide, MPFR_RNDN);
    return distance_to_midpoint(wide, rounded);
  }
  static double distance_to_midpoint(mpfr_t v, float rounded) {
    mpfr_t mid, d;
    mpfr_init2(mid, 200);
    mpfr_init2(d, 200);
    const u32 b = bits(rounded);
    const double lo = f32(b), up = f32(b + 1), dn = b ? double(f32(b - 1)) : -double(f32(1));
    const double mid_up = (lo + up) / 2, mid_dn = (lo + dn) / 2;
    const double ulp = up - lo;
    mpfr_set_d(mid, mid_up, MPFR_RNDN);
    mpfr_sub(d, v, mid, MPFR_RNDN);
    double a = std::fabs(mpfr_get_d(d, MPFR_RNDN));
    mpfr_set_d(mid, mid_dn, MPFR_RNDN);
    mpfr_sub(d, v, mid, MPFR_RNDN);
    a = std::min(a, std::fabs(mpfr_get_d(d, MPFR_RNDN)));
    mpfr_clear(mid);
    mpfr_clear(d);
    return a / ulp;
  }
};

bool in_tone_domain(float x) { return x >= -8.0f && x <= 8.0f; }

struct expf_stats {
  u64 checked = 0, wrong = 0;
  u64 model_wrong_in_domain = 0, model_wrong_elsewhere = 0;
  std::vector<u32> model_wrong_inputs;  // in the tone domain
  std::vector<u32> wrong_inputs;      // library differs from MPFR (first few)
  std::vector<hard_case> glibc_wrong;  // C library differs from MPFR
  std::vector<hard_case> hardest;
  void merge(const expf_stats& o) {
    checked += o.checked;
    wrong += o.wrong;
    model_wrong_in_domain += o.model_wrong_in_domain;
    model_wrong_elsewhere += o.model_wrong_elsewhere;
    model_wrong_inputs.insert(model_wrong_inputs.end(), o.model_wrong_inputs.begin(),
                              o.model_wrong_inputs.end());
    for (u32 w : o.wrong_inputs)
      if (wrong_inputs.size() < 64) wrong_inputs.push_back(w);
    glibc_wrong.insert(glibc_wrong.end(), o.glibc_wrong.begin(), o.glibc_wrong.end());
    for (const hard_case& h : o.hardest) keep_hardest(hardest, h);
  }
};

bool same_float(float a, float b) {
  return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

void expf_range(u64 begin, u64 end, expf_stats& s) {
  mpfr_float_exp ref;
  for (u64 i = begin; i < end; ++i) {
    const float x = f32(u32(i));
    const float ours = tavrix::maths::expf(x);
    const float libc = ::expf(x);
    ++s.checked;
    const float exact = ref.correctly_rounded(x);
    if (std::isnan(x)) {
      // NaN: the library returns x + x, like the C library.
      if (bits(ours) != bits(libc) || !std::isnan(exact)) {
        ++s.wrong;
        if (s.wrong_inputs.size() < 64) s.wrong_inputs.push_back(u32(i));
      }
      continue;
    }
    if (!same_float(ours, exact)) {
      ++s.wrong;
      if (s.wrong_inputs.size() < 64) s.wrong_inputs.push_back(u32(i));
    }
    if (!same_float(libc, exact))
      s.glibc_wrong.push_back({ref.midpoint_distance(x, exact), u32(i), bits(exact)});
    // The test models' exponential: glibc's double exp, rounded once more.
    if (!same_float(float(std::exp(double(x))), exact)) {
      if (in_tone_domain(x)) {
        ++s.model_wrong_in_domain;
        s.model_wrong_inputs.push_back(u32(i));
      } else {
        ++s.model_wrong_elsewhere;
      }
    }
    // Candidates for the hardest cases: the double e^x near a midpoint.
    if (std::isfinite(exact) && exact > 0.0f && exact < 3.0e38f) {
      const double d = std::exp(double(x));
      const u32 b = bits(exact);
      const double lo = exact, up = f32(b + 1), dn = b ? double(f32(b - 1)) : 0.0;
      const double ulp = up - lo;
      const double a = std::min(std::fabs(d - (lo + up) / 2), std::fabs(d - (lo + dn) / 2)) / ulp;
      if (a < 1e-5) keep_hardest(s.hardest, {ref.midpoint_distance(x, exact), u32(i), b});
    }
  }
}

// ---- hue gains ----

struct hue_stats {
  u64 checked = 0, wrong_cos = 0, wrong_sin = 0, double_differs = 0;
  std::vector<u32> wrong_inputs;
  std::vector<hard_case> hardest;  // glibc's double nearest to a float midpoint
  void merge(const hue_stats& o) {
    checked += o.checked;
    wrong_cos += o.wrong_cos;
    wrong_sin += o.wrong_sin;
    double_differs += o.double_differs;
    for (u32 w : o.wrong_inputs)
      if (wrong_inputs.size() < 64) wrong_inputs.push_back(w);
    for (const hard_case& h : o.hardest) keep_hardest(hardest, h);
  }
};

// Distance of a double from the nearest float midpoint, in float ulps.
double float_midpoint_distance(double d) {
  const double a = std::fabs(d);
  if (!(a > 0.0) || !std::isfinite(a) || a > 3.0e38) return 1.0;
  const float f = float(a);
  const u32 b = bits(f);
  const double lo = f, up = f32(b + 1), dn = b ? double(f32(b - 1)) : 0.0;
  return std::min(std::fabs(a - (lo + up) / 2), std::fabs(a - (lo + dn) / 2)) / (up - lo);
}

void hue_range(u64 begin, u64 end, hue_stats& s) {
  for (u64 i = begin; i < end; ++i) {
    const float hue = f32(u32(i));
    const double theta = double(hue) * std::numbers::pi;
    const double oc = tavrix::maths::cos(theta), os = tavrix::maths::sin(theta);
    const double gc = ::cos(theta), gs = ::sin(theta);
    ++s.checked;
    const bool bad_c = bits(float(oc)) != bits(float(gc));
    const bool bad_s = bits(float(os)) != bits(float(gs));
    s.wrong_cos += bad_c;
    s.wrong_sin += bad_s;
    if ((bad_c || bad_s) && s.wrong_inputs.size() < 64) s.wrong_inputs.push_back(u32(i));
    if (std::isfinite(gc) &&
        (__builtin_bit_cast(u64, oc) != __builtin_bit_cast(u64, gc) ||
         __builtin_bit_cast(u64, os) != __builtin_bit_cast(u64, gs)))
      ++s.double_differs;
    const double dc = float_midpoint_distance(gc), ds = float_midpoint_distance(gs);
    if (dc < 1e-7) keep_hardest(s.hardest, {dc, u32(i), bits(float(gc))});
    if (ds < 1e-7) keep_hardest(s.hardest, {ds, u32(i) , bits(float(gs))});
  }
}

template <typename Stats, typename Range>
Stats run_all(unsigned threads, Range range) {
  std::atomic<u64> next{0};
  std::mutex m;
  Stats total;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      Stats local;
      for (;;) {
        const u64 b = next.fetch_add(chunk);
        if (b >= all_inputs) break;
        range(b, b + chunk, local);
      }
      std::lock_guard<std::mutex> lock(m);
      total.merge(local);
    });
  for (std::thread& t : pool) t.join();
  return total;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int prove_expf(unsigned threads, const std::string& dir) {
  const auto t0 = std::chrono::steady_clock::now();
  expf_stats s = run_all<expf_stats>(threads, expf_range);
  std::sort(s.glibc_wrong.begin(), s.glibc_wrong.end(),
            [](const hard_case& a, const hard_case& b) { return a.input < b.input; });
  std::printf("expf: %llu inputs, %llu differ from MPFR (%.0f s, %u threads)\n",
              (unsigned long long)s.checked, (unsigned long long)s.wrong, seconds_since(t0),
              threads);
  for (u32 w : s.wrong_inputs) std::printf("  library wrong: 0x%08x\n", w);
  size_t in_domain = 0;
  const std::string list = dir + "/expf_glibc_differences.txt";
  FILE* out = std::fopen(list.c_str(), "w");
  if (out) std::fprintf(out, "# input, correctly rounded e^x, C library expf (hex bits)\n");
  for (const hard_case& h : s.glibc_wrong) {
    in_domain += in_tone_domain(f32(h.input));
    if (out)
      std::fprintf(out, "%08x %08x %08x\n", h.input, h.expected, bits(::expf(f32(h.input))));
  }
  if (out) std::fclose(out);
  std::printf("C library expf differs from the correctly rounded result at %zu inputs, %zu of "
              "them in -8 .. 8 (all listed in %s)\n",
              s.glibc_wrong.size(), in_domain, list.c_str());
  std::printf("models' float(exp(double x)) differs from it at %llu inputs in -8 .. 8, %llu "
              "elsewhere\n",
              (unsigned long long)s.model_wrong_in_domain,
              (unsigned long long)s.model_wrong_elsewhere);
  for (u32 w : s.model_wrong_inputs) std::printf("  model wrong: 0x%08x\n", w);
  std::printf("hardest inputs (e^x nearest to a midpoint between floats):\n");
  for (const hard_case& h : s.hardest)
    std::printf("  {0x%08xu, 0x%08xu},  // %.9g: %.3g ulp\n", h.input, h.expected,
                f32(h.input), h.distance);
  std::fflush(stdout);
  return s.wrong == 0 ? 0 : 1;
}

int prove_hue(unsigned threads) {
  const auto t0 = std::chrono::steady_clock::now();
  hue_stats s = run_all<hue_stats>(threads, hue_range);
  std::printf("hue: %llu hues, float(cos) differs at %llu, float(sin) at %llu (%.0f s, %u threads)\n",
              (unsigned long long)s.checked, (unsigned long long)s.wrong_cos,
              (unsigned long long)s.wrong_sin, seconds_since(t0), threads);
  std::printf("  finite hues whose double cos or sin differs from the C library's: %llu\n",
              (unsigned long long)s.double_differs);
  for (u32 w : s.wrong_inputs) std::printf("  differs: hue 0x%08x\n", w);
  std::printf("hardest hues (C library's double cos or sin nearest to a float midpoint):\n");
  for (const hard_case& h : s.hardest) {
    const double theta = double(f32(h.input)) * std::numbers::pi;
    std::printf("  {0x%08xu, 0x%08xu, 0x%08xu},  // %.9g: %.3g ulp\n", h.input,
                bits(float(::cos(theta))), bits(float(::sin(theta))), f32(h.input), h.distance);
  }
  std::fflush(stdout);
  return s.wrong_cos + s.wrong_sin == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? unsigned(std::atoi(argv[1])) : 8;
  const std::string what = argc > 2 ? argv[2] : "both";
  const std::string dir = argc > 3 ? argv[3] : ".";
  if (!mpfr_buildopt_tls_p()) {
    std::fprintf(stderr, "MPFR without thread-local state: run with one thread\n");
    if (threads > 1) return 2;
  }
  int rc = 0;
  if (what == "expf" || what == "both") rc |= prove_expf(threads, dir);
  if (what == "hue" || what == "both") rc |= prove_hue(threads);
  return rc;
}
