// SPDX-License-Identifier: MIT
// Many threads at once calling the export, the getters and the filters:
// on distinct destinations (tone mapping with one state record per
// thread), and on strips of one frame written into one destination. Every
// result must equal the single-threaded one. Built also under
// ThreadSanitizer, which then sees every access of these calls.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "support/random_cases.h"

namespace tavrix::test {
namespace {

constexpr int thread_count = 8;

// A case made the same way from the same seed is the same call on equal
// contents in other memory.
std::unique_ptr<filter_case> case_from_seed(family f, uint64_t seed) {
  test_rng rng(seed);
  rng_source src(rng);
  return make_case(f, src);
}

class Concurrency : public ::testing::TestWithParam<family> {};

TEST_P(Concurrency, DistinctDestinationsMatchTheSingleThreadedResult) {
  test_rng rng;
  const int rounds = GetParam() == family::tonemapping ? 2 : 4;
  for (int round = 0; round < rounds; ++round) {
    std::vector<uint64_t> seeds;
    std::vector<std::vector<uint8_t>> want;
    std::vector<void*> fns;
    for (int t = 0; t < thread_count; ++t) {
      seeds.push_back(rng.bits64());
      auto c = case_from_seed(GetParam(), seeds.back());
      c->run();
      ASSERT_EQ(c->check(), "") << c->describe() << rng;
      want.push_back(c->output());
      fns.push_back(c->look_up());
    }
    // Each thread makes its own copy of one case and, after all have met,
    // looks the filter up and calls it several times.
    std::vector<std::unique_ptr<filter_case>> mine(thread_count);
    for (int t = 0; t < thread_count; ++t) mine[t] = case_from_seed(GetParam(), seeds[t]);
    std::barrier start(thread_count);
    std::atomic<int> lookups_wrong{0}, results_wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int k = 0; k < 3; ++k) {
          if (mine[t]->look_up() != fns[t]) ++lookups_wrong;
          mine[t]->reset();
          mine[t]->run();
          if (mine[t]->output() != want[t]) ++results_wrong;
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(lookups_wrong.load(), 0) << rng;
    EXPECT_EQ(results_wrong.load(), 0) << rng;
  }
}

TEST_P(Concurrency, StripsOfOneFrameMatchOneCall) {
  test_rng rng;
  int split = 0;
  for (int attempt = 0; attempt < 60 && split < 6; ++attempt) {
    auto c = case_from_seed(GetParam(), rng.bits64());
    c->run();
    ASSERT_EQ(c->check(), "") << c->describe() << rng;
    const std::vector<uint8_t> whole = c->output();
    std::vector<std::function<void()>> strips = c->strip_calls(thread_count);
    if (strips.size() < 2) continue;
    ++split;
    c->reset();
    std::barrier start(int(strips.size()));
    std::vector<std::thread> threads;
    for (auto& call : strips)
      threads.emplace_back([&start, &call] {
        start.arrive_and_wait();
        call();
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(c->check(), "") << strips.size() << " strips; " << c->describe() << rng;
    EXPECT_TRUE(c->output() == whole) << strips.size() << " strips differ from one call; "
                                      << c->describe() << rng;
  }
  if (GetParam() == family::tonemapping) {
    EXPECT_EQ(split, 0);  // in place with a partner line: no strips
  } else {
    EXPECT_GT(split, 0) << "no case could be split";
  }
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, Concurrency, ::testing::ValuesIn(all_families),
                         [](const auto& info) { return std::string(family_name(info.param)); });

}  // namespace
}  // namespace tavrix::test
