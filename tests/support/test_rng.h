// SPDX-License-Identifier: MIT
// Deterministic random numbers for tests. The seed comes from the test's
// name (or TAVRIX_TEST_SEED) and is printed with every failure message that
// streams the rng, so a failing case can be replayed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>
#include <string>

namespace tavrix::test {

class test_rng {
 public:
  test_rng();                            // seeded from the current test name
  explicit test_rng(uint64_t seed) : seed_(seed), gen_(seed) {}

  uint64_t seed() const { return seed_; }
  // Uniform integer in [lo, hi].
  int64_t uniform(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(gen_);
  }
  int range(int lo, int hi) { return int(uniform(lo, hi)); }
  bool chance(double p) { return std::bernoulli_distribution(p)(gen_); }
  uint32_t bits32() { return uint32_t(gen_()); }
  uint64_t bits64() { return gen_(); }
  float uniform_float(float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(gen_);
  }
  template <typename T>
  const T& pick(std::initializer_list<T> items) {
    return items.begin()[range(0, int(items.size()) - 1)];
  }
  std::mt19937_64& engine() { return gen_; }

 private:
  uint64_t seed_;
  std::mt19937_64 gen_;
};

inline std::ostream& operator<<(std::ostream& os, const test_rng& r) {
  return os << " [TAVRIX_TEST_SEED=" << r.seed() << "]";
}

// Random bytes at little cost: a window of one block of noise made once,
// starting where the seed says. The tone-mapping cases fill a 263 KB state
// record and up to 256 KB of scratch buffer per case, the reaching cases
// tiles of megabytes; drawn from the generator a word at a time that was
// most of their time.
inline void fill_noise(uint8_t* p, size_t n, uint64_t seed) {
  static const std::vector<uint8_t> noise = [] {
    std::vector<uint8_t> v(size_t(1) << 20);
    test_rng r(0x5eed);
    for (size_t i = 0; i < v.size(); i += 8) {
      const uint64_t x = r.bits64();
      std::memcpy(v.data() + i, &x, 8);
    }
    return v;
  }();
  size_t at = size_t(seed % noise.size());
  while (n > 0) {
    const size_t k = std::min(n, noise.size() - at);
    std::memcpy(p, noise.data() + at, k);
    p += k;
    n -= k;
    at = 0;
  }
}

}  // namespace tavrix::test
