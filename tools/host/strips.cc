// SPDX-License-Identifier: MIT
#include "host/strips.h"

#include <algorithm>
#include <cstdint>

namespace tavrix::tool {

// Splits a frame into line ranges, runs numbered tasks on threads that persist between runs, and
// takes the median of timings. The planner retries with one strip fewer until each is tall enough.
// A run publishes its task under the mutex and raises the generation; the serving threads wake on
// that change, work their share and count pending down to zero, which lets the run return.
std::vector<strip> plan_strips(int height, int wanted, int granularity, int min_height) {
  for (int n = std::max(1, std::min(wanted, height / std::max(1, min_height))); n > 1; --n) {
    std::vector<strip> strips;
    int first = 0;
    for (int i = 1; i <= n; ++i) {
      // With height 10, wanted 3, granularity 2 and min_height 3, the first of three strips would
      // end at 3, rounded down to 2, which is too low; two strips give 0 to 4 and 4 to 10.
      const int end = i == n ? height
                             : int(int64_t(height) * i / n / granularity * granularity);
      strips.push_back({first, end});
      first = end;
    }
    if (std::all_of(strips.begin(), strips.end(),
                    [&](const strip& s) { return s.end - s.first >= min_height; }))
      return strips;
  }
  return {{0, height}};
}

worker_pool::worker_pool(int threads) : stride_(std::max(1, threads)) {
  threads_.reserve(size_t(stride_ - 1));
  for (int i = 1; i < threads; ++i) threads_.emplace_back([this, i] { serve(i); });
}

worker_pool::~worker_pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void worker_pool::run(int count, const std::function<void(int)>& task) {
  {
    std::lock_guard lock(mutex_);
    task_ = &task;
    count_ = count;
    // Counts only the pool threads that get a task, not the caller: 5 tasks at stride 2 give 1,
    // the caller doing 0, 2 and 4.
    pending_ = std::min(count, stride_) - 1;
    ++generation_;
  }
  start_.notify_all();
  // Task 0 here, and any task beyond the pool's threads as well.
  for (int i = 0; i < count; i += stride_) task(i);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0; });
  task_ = nullptr;
}

void worker_pool::serve(int index) {
  unsigned seen = 0;
  for (;;) {
    const std::function<void(int)>* task;
    int count;
    {
      std::unique_lock lock(mutex_);
      start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      task = task_;
      count = count_;
    }
    if (index >= count) continue;
    for (int i = index; i < count; i += stride_) (*task)(i);
    {
      std::lock_guard lock(mutex_);
      --pending_;
    }
    done_.notify_one();
  }
}

double median_ms(std::vector<double> times_ms) {
  if (times_ms.empty()) return 0;
  std::sort(times_ms.begin(), times_ms.end());
  const size_t n = times_ms.size();
  return n % 2 ? times_ms[n / 2] : (times_ms[n / 2 - 1] + times_ms[n / 2]) / 2;
}

}  // namespace tavrix::tool
