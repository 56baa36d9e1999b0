// SPDX-License-Identifier: MIT
// Benchmark support: every case is timed against memcpy of equal traffic
// in the same iterations, so its figures read as ratios that survive a
// noisy machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tavrix::bench {

struct frame_size {
  int width, height;
};
// The sizes every family is measured at: a small frame, one that stays in
// the last-level cache and one that does not.
inline constexpr frame_size bench_sizes[] = {{640, 480}, {1920, 1080}, {4096, 3072}};

// Bytes read and written per pixel by one call.
struct traffic {
  double read, written;
};

// A call of the filter on prepared frames, repeated every iteration.
using frame_call = std::function<void()>;
// Prepares the frames for one size (allocations, random content, records)
// and returns the call; run once per registered size.
using case_factory = std::function<frame_call(int width, int height)>;

// Registers "name/WxH" for every bench size. Each iteration times the call,
// then a memcpy of (read + written) / 2 bytes per pixel (the same traffic),
// then a non-temporal store of the written bytes. Reported: bytes/s of the
// call, Mpix/s, x_memcpy = call time / memcpy time, x_ntstore = call time /
// non-temporal store time.
void register_case(const std::string& name, traffic t, case_factory make);

// A filter that consumes its input (one working in place) would time
// itself on its own output from the second iteration on. `restore`, run
// untimed after every timed call, puts the input back.
struct consuming_call {
  frame_call restore, call;
};
using consuming_factory = std::function<consuming_call(int width, int height)>;
// register_case for such a filter.
void register_consuming_case(const std::string& name, traffic t, consuming_factory make);

// 64-byte aligned, zero-touched memory freed by the deleter.
struct aligned_buffer {
  explicit aligned_buffer(size_t bytes);
  ~aligned_buffer();
  aligned_buffer(const aligned_buffer&) = delete;
  aligned_buffer& operator=(const aligned_buffer&) = delete;
  uint8_t* data = nullptr;
  size_t size = 0;
};

// Deterministic pseudo-random bytes.
void fill_random(uint8_t* p, size_t n, uint64_t seed = 1);

// The processor runs the portable module's AVX-512 rows (AVX-512 F, BW,
// DQ and VL): the benchmarks time them beside the AVX2 rows there.
bool runs_avx512_rows();

// Non-temporal store of n bytes (n a multiple of 32, p 32-byte aligned).
void stream_fill(uint8_t* p, size_t n);

}  // namespace tavrix::bench
