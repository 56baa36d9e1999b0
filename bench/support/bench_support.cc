// SPDX-License-Identifier: MIT
#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavrix::bench {

aligned_buffer::aligned_buffer(size_t bytes) : size(bytes) {
  const size_t rounded = (bytes + 63) / 64 * 64 + 64;
  data = static_cast<uint8_t*>(std::aligned_alloc(64, rounded));
  std::memset(data, 0, rounded);
}

aligned_buffer::~aligned_buffer() { std::free(data); }

void fill_random(uint8_t* p, size_t n, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = uint8_t(x >> 24);
  }
}

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& f) {
  const auto t0 = clock_type::now();
  f();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void run_case(benchmark::State& state, traffic t, const consuming_factory& make, int w, int h) {
  const auto [restore, call] = make(w, h);
  const double pixels = double(w) * h;
  const size_t copy_bytes = size_t(pixels * (t.read + t.written) / 2 + 31) / 32 * 32;
  const size_t store_bytes = size_t(pixels * t.written + 31) / 32 * 32;
  aligned_buffer copy_src(copy_bytes), copy_dst(copy_bytes), store_dst(store_bytes);
  fill_random(copy_src.data, copy_bytes);

  call();  // warm the frames and the code once
  if (restore) restore();
  double t_call = 0, t_copy = 0, t_store = 0;
  for (auto _ : state) {
    const double c = seconds_of(call);
    // Untimed, and before the copy and store traffic: the next call finds
    // its frame as cached as a filter that does not consume its input.
    if (restore) restore();
    t_copy += seconds_of([&] { std::memcpy(copy_dst.data, copy_src.data, copy_bytes); });
    t_store += seconds_of([&] { stream_fill(store_dst.data, store_bytes); });
    benchmark::DoNotOptimize(copy_dst.data[copy_bytes / 2]);
    t_call += c;
    state.SetIterationTime(c);
  }
  const double n = double(state.iterations());
  state.SetBytesProcessed(int64_t(n * pixels * (t.read + t.written)));
  state.counters["Mpix/s"] = benchmark::Counter(n * pixels / 1e6, benchmark::Counter::kIsRate);
  state.counters["x_memcpy"] = t_copy > 0 ? t_call / t_copy : 0;
  state.counters["x_ntstore"] = t_store > 0 ? t_call / t_store : 0;
}

}  // namespace

void register_case(const std::string& name, traffic t, case_factory make) {
  register_consuming_case(name, t, [make = std::move(make)](int w, int h) {
    return consuming_call{nullptr, make(w, h)};
  });
}

void register_consuming_case(const std::string& name, traffic t, consuming_factory make) {
  auto shared = std::make_shared<consuming_factory>(std::move(make));
  for (const frame_size& s : bench_sizes) {
    const std::string full = name + "/" + std::to_string(s.width) + "x" + std::to_string(s.height);
    benchmark::RegisterBenchmark(full.c_str(),
                                 [t, shared, s](benchmark::State& st) {
                                   run_case(st, t, *shared, s.width, s.height);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  }
}

bool runs_avx512_rows() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

}  // namespace tavrix::bench
