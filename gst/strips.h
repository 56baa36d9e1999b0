// SPDX-License-Identifier: MIT
// Horizontal strips of a frame converted concurrently on a pool of threads
// that an element keeps for its whole life.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host/strips.h"
#include "tavrix/img_filter.h"

namespace tavrix::gst {

// The strips are planned as tavrix-filter plans them, so that an element's
// frames split like the program's.
using tool::strip;
using tool::plan_strips;

// The continuation flags of a strip's source record: its neighbours are
// read across the cuts, so the strips together equal one call.
inline uint32_t continuation_flags(const strip& s, int height) {
  return (s.first > 0 ? TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE : 0u) |
         (s.end < height ? TAVRIX_IMAGE_FLAG_CONTINUES_BELOW : 0u);
}

// run(count, task) calls task(0) .. task(count - 1) concurrently, task 0 on
// the calling thread, and returns when all have returned. The threads are
// made once, on the first run that needs them. Between runs they spin for
// a few tens of microseconds before they sleep, so that frames coming back
// to back do not each wait for threads to wake up.
class strip_pool {
 public:
  strip_pool() = default;
  strip_pool(const strip_pool&) = delete;
  strip_pool& operator=(const strip_pool&) = delete;
  ~strip_pool();

  void run(int count, const std::function<void(int)>& task);

 private:
  void grow(int threads);
  void serve(int index);

  std::vector<std::thread> threads_;  // workers 1 .. size
  std::mutex mutex_;
  std::condition_variable start_, done_;
  // Written under the mutex; the generation also read while spinning.
  const std::function<void(int)>* task_ = nullptr;
  int count_ = 0;
  std::atomic<int> pending_{0};
  std::atomic<unsigned> generation_{0};
  bool stopping_ = false;
};

}  // namespace tavrix::gst
