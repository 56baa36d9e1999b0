// SPDX-License-Identifier: MIT
#include "strips.h"

#include <algorithm>

namespace tavrix::gst {

std::vector<strip> plan_strips(int height, int wanted, int granularity, int min_height) {
  for (int n = std::max(1, std::min(wanted, height / std::max(1, min_height))); n > 1; --n) {
    std::vector<strip> strips;
    int first = 0;
    for (int i = 1; i <= n; ++i) {
      const int end =
          i == n ? height : int(int64_t(height) * i / n / granularity * granularity);
      strips.push_back({first, end});
      first = end;
    }
    if (std::all_of(strips.begin(), strips.end(),
                    [&](const strip& s) { return s.end - s.first >= min_height; }))
      return strips;
  }
  return {{0, height}};
}

strip_pool::~strip_pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void strip_pool::grow(int threads) {
  for (int i = int(threads_.size()) + 1; i < threads; ++i)
    threads_.emplace_back([this, i] { serve(i); });
}

void strip_pool::run(int count, const std::function<void(int)>& task) {
  if (count <= 1) {
    if (count == 1) task(0);
    return;
  }
  grow(count);
  {
    std::lock_guard lock(mutex_);
    task_ = &task;
    count_ = count;
    pending_ = count - 1;
    ++generation_;
  }
  start_.notify_all();
  task(0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
  task_ = nullptr;
}

void strip_pool::serve(int index) {
  unsigned seen = 0;
  for (;;) {
    std::unique_lock lock(mutex_);
    start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    if (index >= count_) continue;  // a run of fewer strips than threads
    const std::function<void(int)>* task = task_;
    lock.unlock();
    (*task)(index);
    lock.lock();
    if (--pending_ == 0) done_.notify_one();
  }
}

}  // namespace tavrix::gst
