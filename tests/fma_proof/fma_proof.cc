// SPDX-License-Identifier: MIT
// Proof of the 128-bit rows' software fused multiply-add (simd/vec128.h,
// the form x86-64 processors without FMA run), both of its forms: the
// general one (the sum rounded to odd) in every lane, the fast one (the sum
// rounded to nearest twice) in every lane it does not hand on to the
// general one. Not part of CI, it takes minutes on many cores.
// Usage: fma_proof [threads] [random-triples] [sample]
//   sample n > 1: of every n blocks of 2^20 inputs of a sweep, the first only
//
// exhaustive: for each of a list of (a, b) pairs, every one of the 2^32
//   floats c; and for each of a list of b, every one of the 2^32 floats a
//   with c = -(a * b rounded) (the result is then the product's rounding
//   error, the cancellation that needs the exact product) and with c = a.
//   The oracle is the processor's FMA3 instruction (correctly rounded by
//   IEEE 754), so this half needs an x86-64 processor with FMA.
// random: triples of random bit patterns, steered towards cancellation,
//   results near midpoints, subnormal results and overflow, against MPFR's
//   correctly rounded a * b + c (precision 24, the float exponent range,
//   subnormalised).
//
// NaN results must be NaN; every other result must have the same bits.
#include <gmp.h>
#include <mpfr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "simd/vec128.h"

namespace {

using tavrix::v128::f32x4;
using u32 = uint32_t;
using u64 = uint64_t;

float f32(u32 b) { return __builtin_bit_cast(float, b); }
u32 bits(float f) { return __builtin_bit_cast(u32, f); }

bool same(float got, float want) {
  return std::isnan(want) ? std::isnan(got) : bits(got) == bits(want);
}

__attribute__((target("fma"))) f32x4 hardware_fma(f32x4 a, f32x4 b, f32x4 c) {
  return f32x4(__builtin_ia32_vfmaddps(__v4sf(a), __v4sf(b), __v4sf(c)));
}

std::mutex report_lock;
std::atomic<u64> failures{0};
// Lanes checked, and lanes the fast form handed on.
std::atomic<u64> lanes_checked{0}, lanes_handed_on{0};

void report(const char* what, float a, float b, float c, float got, float want) {
  if (failures++ < 20) {
    const std::lock_guard<std::mutex> hold(report_lock);
    std::printf("DIFFERS (%s): a=%a b=%a c=%a: %a, correctly rounded %a\n", what, a, b, c, got, want);
  }
}

// Both forms of four lanes against `want`: the general one everywhere, the
// fast one where it keeps the lane.
u64 check_forms(const char* what, f32x4 a, f32x4 b, f32x4 c, f32x4 want) {
  const f32x4 general = tavrix::v128::soft_fused_multiply_add_by_odd_rounding(a, b, c);
  tavrix::v128::i32x4 handed_on;
  const f32x4 fast = tavrix::v128::soft_fused_multiply_add_fast(a, b, c, handed_on);
  u64 n = 0;
  for (int k = 0; k < 4; ++k) {
    if (!same(general[k], want[k])) report(what, a[k], b[k], c[k], general[k], want[k]);
    if (handed_on[k]) ++n;
    else if (!same(fast[k], want[k])) report(what, a[k], b[k], c[k], fast[k], want[k]);
  }
  return n;
}

u64 sample_every = 1;  // blocks of 2^20: one in sample_every is swept

// Every c for one (a, b), or every a for one b with c from a; four lanes at a time.
enum class sweep { all_c, all_a_cancel, all_a_c_is_a };

void run_sweep(sweep kind, float fixed_a, float fixed_b, u64 begin, u64 end) {
  u64 checked = 0, handed_on = 0;
  for (u64 i = begin; i < end; i += 4) {
    if ((i >> 20) % sample_every != 0) {
      i = (((i >> 20) + 1) << 20) - 4;
      continue;
    }
    f32x4 a, b, c;
    for (int k = 0; k < 4; ++k) {
      const float x = f32(u32(i + k));
      switch (kind) {
        case sweep::all_c: a[k] = fixed_a, b[k] = fixed_b, c[k] = x; break;
        case sweep::all_a_cancel: a[k] = x, b[k] = fixed_b, c[k] = -(x * fixed_b); break;
        case sweep::all_a_c_is_a: a[k] = x, b[k] = fixed_b, c[k] = x; break;
      }
    }
    handed_on += check_forms("exhaustive", a, b, c, hardware_fma(a, b, c));
    checked += 4;
  }
  lanes_checked += checked;
  lanes_handed_on += handed_on;
}

void parallel(int threads, u64 total, auto body) {
  std::vector<std::thread> pool;
  const u64 share = (total / threads + 3) & ~u64(3);
  for (int t = 0; t < threads; ++t) {
    const u64 begin = std::min(total, share * t), end = std::min(total, share * (t + 1));
    pool.emplace_back([=] { body(begin, end, t); });
  }
  for (auto& th : pool) th.join();
}

struct mpfr_reference {
  mpfr_t a, b, c, r;
  mpfr_reference() {
    mpfr_inits2(24, a, b, c, r, (mpfr_ptr)nullptr);
  }
  ~mpfr_reference() { mpfr_clears(a, b, c, r, (mpfr_ptr)nullptr); }
  float correctly_rounded(float x, float y, float z) {
    mpfr_set_emin(-148);
    mpfr_set_emax(128);
    mpfr_set_flt(a, x, MPFR_RNDN);
    mpfr_set_flt(b, y, MPFR_RNDN);
    mpfr_set_flt(c, z, MPFR_RNDN);
    const int t = ::mpfr_fma(r, a, b, c, MPFR_RNDN);
    mpfr_subnormalize(r, t, MPFR_RNDN);
    float f = mpfr_get_flt(r, MPFR_RNDN);
    // MPFR's zero of an exact cancellation is +0 in round to nearest, as IEEE says.
    mpfr_set_emin(mpfr_get_emin_min());
    mpfr_set_emax(mpfr_get_emax_max());
    return f;
  }
};

// xorshift64*: random triples, steered.
struct rng {
  u64 s;
  u64 next() {
    s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
};

float steered(rng& r) {
  const u64 x = r.next();
  switch (x & 3) {
    case 0: return f32(u32(x >> 32));                                   // any pattern
    case 1: return f32((u32(x >> 32) & 0x807FFFFFu) | (u32(100 + (x >> 8) % 55) << 23));  // |x| near 1
    case 2: return f32((u32(x >> 32) & 0x80000FFFu) | (u32(110 + (x >> 8) % 35) << 23));  // short mantissa
    default: return f32((u32(x >> 32) & 0x807FFFFFu) | (u32((x >> 8) % 30) << 23));       // tiny
  }
}

void random_triples(u64 count, int seed, u64& checked) {
  mpfr_reference ref;
  rng r{0x9E3779B97F4A7C15ull * (seed + 1)};
  for (u64 i = 0; i < count; i += 4) {
    f32x4 a, b, c;
    for (int k = 0; k < 4; ++k) {
      a[k] = steered(r), b[k] = steered(r);
      const u64 pick = r.next() % 4;
      if (pick == 0) c[k] = steered(r);
      else if (pick == 1) c[k] = -(a[k] * b[k]);  // cancellation
      else if (pick == 2) c[k] = f32(bits(-(a[k] * b[k])) + u32(r.next() % 5) - 2u);
      else c[k] = std::ldexp(steered(r), -30);  // c far below the product
    }
    f32x4 want;
    for (int k = 0; k < 4; ++k) want[k] = ref.correctly_rounded(a[k], b[k], c[k]);
    check_forms("random", a, b, c, want);
    checked += 4;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const u64 random_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000000ull;
  sample_every = argc > 3 ? std::max<u64>(1, std::strtoull(argv[3], nullptr, 10)) : 1;
  if (!__builtin_cpu_supports("fma")) {
    std::printf("this processor has no FMA: the exhaustive half needs it as the oracle\n");
    return 2;
  }
  const u64 all = u64(1) << 32;
  // Pairs whose products have full 48-bit significands, exact short ones,
  // products near powers of two and near the ends of the float range.
  const float pairs[][2] = {
      {1.0f, 1.0f},
      {f32(0x3F800001), f32(0x3F7FFFFF)},
      {f32(0x3FFFFFFF), f32(0x3FFFFFFF)},
      {3.0f, f32(0x3EAAAAAB)},
      {f32(0x3F9E3779), f32(0x40490FDB)},
      {f32(0x4B7FFFFF), f32(0x4B7FFFFF)},
      {f32(0x00800001), f32(0x3F000001)},
      {f32(0x7F7FFFFF), f32(0x3F800001)},
      {f32(0x5F3759DF), f32(0x20000001)},
      {-1.5f, f32(0x3FAAAAAB)},
      {65535.0f, f32(0x37800080)},
      {f32(0x3DCCCCCD), -10.0f},
      // Products just off a midpoint of the float grid by far less than a
      // double's ulp of the sum, near 1, among the subnormals and next to
      // the threshold of overflow: the sums the fast form must hand on.
      {f32(0x33800001), f32(0x3F7FFFFE)},
      {f32(0x33800001), f32(0x007FFFFF)},
      {f32(0x67000001), f32(0x4B7FFFFE)},
  };
  const float bs[] = {f32(0x3F800001), f32(0x3FFFFFFF), f32(0x3EAAAAAB), f32(0xC0490FDB)};
  for (const auto& p : pairs)
    parallel(threads, all, [&](u64 b, u64 e, int) { run_sweep(sweep::all_c, p[0], p[1], b, e); });
  std::printf("every c for %zu pairs (a, b): %llu differences so far\n", std::size(pairs),
              (unsigned long long)failures.load());
  for (float b : bs) {
    parallel(threads, all, [&](u64 lo, u64 hi, int) { run_sweep(sweep::all_a_cancel, 0, b, lo, hi); });
    parallel(threads, all, [&](u64 lo, u64 hi, int) { run_sweep(sweep::all_a_c_is_a, 0, b, lo, hi); });
  }
  std::printf("every a for %zu b, c = -(a*b) and c = a: %llu differences so far\n", std::size(bs),
              (unsigned long long)failures.load());
  std::vector<u64> checked(threads, 0);
  parallel(threads, random_count,
           [&](u64 lo, u64 hi, int t) { random_triples(hi - lo, t, checked[t]); });
  u64 total = 0;
  for (u64 c : checked) total += c;
  std::printf("%llu random triples against MPFR: %llu differences in all\n",
              (unsigned long long)total, (unsigned long long)failures.load());
  std::printf("fast form: %llu of %llu exhaustive lanes handed on to the general form; every "
              "lane checked in the general form\n",
              (unsigned long long)lanes_handed_on.load(), (unsigned long long)lanes_checked.load());
  return failures == 0 ? 0 : 1;
}
