// Deterministic random numbers for tests. The seed comes from the test's
// name (or TAVRIX_TEST_SEED) and is printed with every failure message that
// streams the rng, so a failing case can be replayed.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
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

}  // namespace tavrix::test
