// SPDX-License-Identifier: MIT
// Horizontal strips of a frame, converted concurrently, and the timing of
// repeated runs.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrix::tool {

struct strip {
  int first, end;  // lines first .. end - 1
};

// Up to `wanted` strips covering lines 0 .. height - 1 in order, of nearly
// equal heights. Every strip but the last starts and ends on a multiple of
// `granularity` (2 keeps a Bayer strip's first line of the frame's phase),
// and every strip has at least `min_height` lines; fewer strips are made
// when the frame is too low for `wanted`.
std::vector<strip> plan_strips(int height, int wanted, int granularity, int min_height);

// Threads that stay for the whole run, so that timing a frame does not
// time thread creation. run(count, task) calls task(0) .. task(count - 1),
// each once and concurrently (task 0 on the calling thread), and returns
// when all have returned. Tasks must not throw.
class worker_pool {
 public:
  explicit worker_pool(int threads);
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;
  ~worker_pool();

  void run(int count, const std::function<void(int)>& task);

 private:
  void serve(int index);

  const int stride_;  // threads including the caller's
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  const std::function<void(int)>* task_ = nullptr;
  int count_ = 0;
  int pending_ = 0;
  unsigned generation_ = 0;
  bool stopping_ = false;
};

// Median of the measured times in milliseconds (mean of the middle two for
// an even count).
double median_ms(std::vector<double> times_ms);

}  // namespace tavrix::tool
