// SPDX-License-Identifier: MIT
#include "strips.h"

#include <algorithm>

namespace tavrix::gst {

namespace {

// About 50 microseconds of polling before a thread blocks.
constexpr int spin_rounds = 2000;

// Gives up after spin_rounds polls and reports whether the condition holds, so a caller can fall
// back to blocking.
template <typename Done>
bool spin_until(Done done) {
  for (int i = 0; i < spin_rounds; ++i) {
    if (done()) return true;
    __builtin_ia32_pause();
  }
  return done();
}

}  // namespace

strip_pool::~strip_pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The new generation is what wakes the workers' wait; with stopping_ alone they would sleep on
    // and join() would not return.
    generation_.fetch_add(1);
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

// Numbering starts at 1 because strip 0 belongs to the caller: a run of 4 needs three workers.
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
    // Storing the address is enough, since run() returns after the last worker has finished with
    // the task.
    task_ = &task;
    count_ = count;
    pending_.store(count - 1);
    generation_.fetch_add(1);
  }
  start_.notify_all();
  task(0);
  if (!spin_until([this] { return pending_.load() == 0; })) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return pending_.load() == 0; });
  }
}

void strip_pool::serve(int index) {
  unsigned seen = 0;
  for (;;) {
    // The result is ignored: the wait below checks again under the mutex, which also guards task_
    // and count_.
    spin_until([&] { return generation_.load() != seen; });
    std::unique_lock lock(mutex_);
    start_.wait(lock, [&] { return generation_.load() != seen; });
    if (stopping_) return;
    seen = generation_.load();
    const int count = count_;
    const std::function<void(int)>* task = task_;
    lock.unlock();
    if (index >= count) continue;  // a run of fewer strips than threads
    (*task)(index);
    if (pending_.fetch_sub(1) == 1) {
      // The caller may be about to sleep: notify under the lock.
      std::lock_guard done_lock(mutex_);
      done_.notify_one();
    }
  }
}

}  // namespace tavrix::gst
