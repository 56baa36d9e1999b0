// SPDX-License-Identifier: MIT
#include "peers/peer_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <immintrin.h>
#include <mutex>
#include <opencv2/core.hpp>
#include <thread>
#include <vector>

namespace tavrix::bench::peers {
namespace {

using clock_type = std::chrono::steady_clock;

// Only the call sits between the two clock reads, so callers do their resets and thread changes
// before coming here.
template <typename F>
double seconds_of(F&& f) {
  const auto t0 = clock_type::now();
  f();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::string size_suffix(const frame_size& s) {
  return "/" + std::to_string(s.width) + "x" + std::to_string(s.height);
}

// Every row runs OpenCV on one thread unless it says otherwise; a row that
// finds another setting skips rather than report a multi-threaded peer.
bool opencv_on_threads(int n) {
  // The setting is process-wide and outlives a row, so it is read back here and each row sets it
  // again before building its frames.
  cv::setNumThreads(n);
  return cv::getNumThreads() == n;
}

// Per-iteration times of one contender. Figures are medians over the
// iterations, and ratios medians of the per-iteration ratios: a burst of
// load from another process then spoils a few samples, not the figure.
struct samples {
  // In iteration order: entry i of two contenders comes from the same iteration, which is what
  // lets the ratios be paired.
  std::vector<double> t;
  void add(double dt) { t.push_back(dt); }
  double median() const { return median_of(t); }
  double median_ratio_to(const samples& other) const {
    // This time over the other's, so a result above 1 means the other is faster. `other` needs at
    // least as many entries as this one.
    std::vector<double> r(t.size());
    for (size_t i = 0; i < t.size(); ++i) r[i] = t[i] / other.t[i];
    return median_of(r);
  }
  // Takes a copy because nth_element reorders, and the caller's order must survive for pairing. An
  // even count gives the upper middle value: {1, 2, 3, 4} gives 3.
  static double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  }
};

size_t copy_bytes_of(traffic t, double pixels) {
  // A memcpy of n bytes reads n and writes n, so equal traffic needs half the sum, rounded up to
  // whole 64-byte lines. Ten pixels at {1, 3} are 40 bytes of traffic, 20 to copy, rounded to 64.
  return size_t(pixels * (t.read + t.written) / 2 + 63) / 64 * 64;
}

void run_duel(benchmark::State& state, traffic t, const duel_factory& make, frame_size s) {
  if (!opencv_on_threads(1)) {
    state.SkipWithError("OpenCV does not run on one thread");
    return;
  }
  const duel d = make(s.width, s.height);
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const double pixels = double(s.width) * s.height;
  const size_t copy_bytes = copy_bytes_of(t, pixels);
  aligned_buffer copy_src(copy_bytes), copy_dst(copy_bytes);
  fill_random(copy_src.data, copy_bytes);
  const auto copy = [&] { std::memcpy(copy_dst.data, copy_src.data, copy_bytes); };

  const auto library = [&] {
    // Resets run before the clock starts, so restoring a frame that the call changes is never
    // charged to the contender.
    if (d.reset_library) d.reset_library();
    return seconds_of(d.library);
  };
  const auto peer = [&] {
    if (d.reset_peer) d.reset_peer();
    return seconds_of(d.peer);
  };
  library();  // warm frames, code and any cached state once
  peer();
  copy();
  samples lib, other, mem;
  // The two swap places every iteration, so each takes its turn at running straight after the
  // memcpy.
  bool library_first = true;
  for (auto _ : state) {
    double a, b;
    if (library_first) {
      a = library();
      b = peer();
    } else {
      b = peer();
      a = library();
    }
    library_first = !library_first;
    const double c = seconds_of(copy);
    benchmark::DoNotOptimize(copy_dst.data[copy_bytes / 2]);
    lib.add(a);
    other.add(b);
    mem.add(c);
    // The rows use manual time: the framework counts the three timed calls towards its minimum
    // time and leaves the resets out.
    state.SetIterationTime(a + b + c);
  }
  const double n = double(state.iterations());
  state.SetBytesProcessed(int64_t(n * pixels * (t.read + t.written)));
  state.counters["ms"] = lib.median() * 1e3;
  state.counters["peer_ms"] = other.median() * 1e3;
  state.counters["Mpix/s"] = pixels / lib.median() / 1e6;
  state.counters["peer_Mpix/s"] = pixels / other.median() / 1e6;
  // With library 2 ms, peer 6 ms and copy 1 ms, x_peer is 3 (higher favours the library), while
  // x_memcpy is 2 and peer_x_memcpy is 6 (lower is better).
  state.counters["x_peer"] = other.median_ratio_to(lib);
  state.counters["x_memcpy"] = lib.median_ratio_to(mem);
  state.counters["peer_x_memcpy"] = other.median_ratio_to(mem);
  if (!d.label.empty()) state.SetLabel(d.label);
}

// Runs task(i, n) for i = 0..n-1 at once: task 0 on the calling thread,
// the others on n - 1 workers. The workers spin between runs (a pause loop
// on one cache line): a worker that slept and was woken by the caller
// tends to be placed on the caller's own processor, and the two strips then
// share one core until the scheduler moves one of them away, which on this
// kind of virtual machine made the 2-thread figures anything from 1.1 to 2.
// While a peer runs on threads of its own (OpenCV), the workers are parked
// (blocked, not spinning): spinning, they would take those threads' cores.
class strip_pool {
 public:
  explicit strip_pool(int n) : n_(n) {
    for (int i = 1; i < n; ++i) workers_.emplace_back([this, i] { work(i); });
  }
  ~strip_pool() {
    // The stop flag is set before the wake-up, so a parked worker returns to its idle loop and
    // finds it there. Without unpark() a blocked worker would never exit and join() would hang.
    stop_.store(true);
    unpark();
    for (std::thread& w : workers_) w.join();
  }
  strip_pool(const strip_pool&) = delete;
  strip_pool& operator=(const strip_pool&) = delete;

  void run(const strip_call& task) {
    if (n_ == 1) return task(0, 1);
    // Only the address is kept. That is enough because run() does not return until every worker
    // has finished with the task.
    task_ = &task;
    // Must come before the run is published: a reset afterwards could wipe out a worker that had
    // already finished, and the wait below would never end.
    done_.store(0, std::memory_order_relaxed);
    run_count_.fetch_add(1, std::memory_order_release);  // publishes task_
    // The caller does its own strip, then waits for the other n - 1. The acquire load pairs with
    // the workers' release increments, so their output is visible on return. Workers must not be
    // parked at this point, or the wait would not end.
    task(0, n_);
    while (done_.load(std::memory_order_acquire) != n_ - 1) _mm_pause();
  }

  // Between runs only. park() returns once every worker is blocked.
  void park() {
    parked_.store(true);
    while (blocked_.load() != n_ - 1) std::this_thread::yield();
  }
  void unpark() {
    {
      // Clearing the flag under the mutex closes the gap between a worker's test of the flag and
      // its going to sleep; otherwise the notification could fall into that gap and be lost.
      std::lock_guard<std::mutex> lock(mutex_);
      parked_.store(false);
    }
    wake_.notify_all();
  }

 private:
  void work(int i) {
    // Number of the last run this worker took part in. run() waits for all workers before it
    // returns, so the counter is at most one ahead and no run is skipped.
    uint64_t seen = 0;
    for (;;) {
      uint64_t now;
      while ((now = run_count_.load(std::memory_order_acquire)) == seen) {
        // Looked at only while idle, so a run that has been published is finished before the
        // thread exits.
        if (stop_.load(std::memory_order_relaxed)) return;
        if (parked_.load(std::memory_order_relaxed)) {
          // If unpark() gets in before this lock is taken, the predicate already holds and the
          // wait returns without sleeping.
          std::unique_lock<std::mutex> lock(mutex_);
          blocked_.fetch_add(1);
          wake_.wait(lock, [this] { return !parked_.load(); });
          blocked_.fetch_sub(1);
        }
        _mm_pause();
      }
      seen = now;
      (*task_)(i, n_);
      // Release: the strip's writes become visible to the caller once it reads the full count.
      done_.fetch_add(1, std::memory_order_release);
    }
  }

  const int n_;
  // Goes up by one per run; a change is the workers' signal to start.
  std::atomic<uint64_t> run_count_{0};
  // Workers finished in the current run; the caller's own strip is not counted.
  std::atomic<int> done_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> parked_{false};
  // Workers now in the parked wait; park() waits for this to reach n - 1.
  std::atomic<int> blocked_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  const strip_call* task_ = nullptr;
  std::vector<std::thread> workers_;
};

void run_scaling(benchmark::State& state, traffic t, const scaling_factory& make, int threads,
                 frame_size s) {
  if (!opencv_on_threads(1)) {
    state.SkipWithError("OpenCV does not run on one thread");
    return;
  }
  const scaling sc = make(s.width, s.height);
  if (!sc.error.empty()) {
    state.SkipWithError(sc.error.c_str());
    return;
  }
  strip_pool pool(threads);
  const double pixels = double(s.width) * s.height;
  const size_t copy_bytes = copy_bytes_of(t, pixels);
  aligned_buffer copy_src(copy_bytes), copy_dst(copy_bytes);
  fill_random(copy_src.data, copy_bytes);
  const strip_call copy_strip = [&](int i, int n) {
    // Both ends use the same rounding down to 64 bytes, so neighbouring strips meet exactly and
    // share no cache line offset within the buffer; the last runs to the end. For 1024 bytes in 3
    // strips: 0-320, 320-640, 640-1024.
    const size_t begin = copy_bytes * i / n / 64 * 64;
    const size_t end = i + 1 == n ? copy_bytes : copy_bytes * (i + 1) / n / 64 * 64;
    std::memcpy(copy_dst.data + begin, copy_src.data + begin, end - begin);
  };

  // One strip set on n threads; the whole call on the calling thread when
  // n = 1.
  const auto strips_on = [&](int n, const strip_call& task) {
    // The pool always splits into its own thread count, so n may only be 1 or `threads`.
    if (n == 1) return seconds_of([&] { task(0, 1); });
    return seconds_of([&] { pool.run(task); });
  };
  const auto reset_on = [&](int n, const strip_call& reset) {
    // The time is dropped. With the same n, strip i is reset by the thread that then processes it.
    if (reset) strips_on(n, reset);
  };
  bool threads_ok = true;
  const auto peer_on = [&](int n) {
    // A peer that takes the whole frame has no strips, so its reset is a single call on this
    // thread.
    reset_on(sc.peer_strip ? n : 1, sc.reset_peer);
    if (sc.peer_strip) return strips_on(n, sc.peer_strip);
    // The setting is applied first in the expression, so it is still made after an earlier
    // failure, and one failure marks the whole row.
    threads_ok = opencv_on_threads(n) && threads_ok;  // outside the timed call
    pool.park();
    const double dt = seconds_of(sc.peer_frame);
    pool.unpark();
    opencv_on_threads(1);
    return dt;
  };
  const auto library_on = [&](int n) {
    reset_on(n, sc.reset_library);
    return strips_on(n, sc.library);
  };
  const auto copy_on = [&](int n) { return strips_on(n, copy_strip); };

  library_on(threads);  // warm every path once
  peer_on(threads);
  copy_on(threads);
  samples lib_n, lib_1, peer_n, peer_1, copy_n, copy_1;
  // Alternates whether the many-thread or the one-thread runs come first, so that slow drift in
  // the machine's speed does not always favour the same side of the speedup.
  bool many_first = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (many_first) {
      a += library_on(threads);
      b += peer_on(threads);
    }
    if (threads > 1) {
      lib_1.add(library_on(1));
      peer_1.add(peer_on(1));
    }
    if (!many_first) {
      a += library_on(threads);
      b += peer_on(threads);
    }
    many_first = !many_first;
    const double c = copy_on(threads);
    if (threads > 1) copy_1.add(copy_on(1));
    benchmark::DoNotOptimize(copy_dst.data[copy_bytes / 2]);
    lib_n.add(a);
    peer_n.add(b);
    copy_n.add(c);
    // The one-thread lists are empty when threads is 1, and back() on an empty vector is
    // undefined, hence the condition.
    state.SetIterationTime(a + b + c + (threads > 1 ? lib_1.t.back() + peer_1.t.back() + copy_1.t.back() : 0));
  }
  // No separate one-thread runs were made, so the samples stand in for both sides and the speedups
  // come out as 1.
  if (threads == 1) {
    lib_1 = lib_n;
    peer_1 = peer_n;
    copy_1 = copy_n;
  }
  if (!threads_ok) {
    state.SkipWithError("cv::setNumThreads did not take effect");
    return;
  }
  const double n = double(state.iterations());
  state.SetBytesProcessed(int64_t(n * pixels * (t.read + t.written)));
  state.counters["threads"] = threads;
  state.counters["ms"] = lib_n.median() * 1e3;
  state.counters["Mpix/s"] = pixels / lib_n.median() / 1e6;
  // One-thread time over n-thread time: 8 ms down to 2 ms reads 4.
  state.counters["speedup"] = lib_1.median_ratio_to(lib_n);
  state.counters["peer_Mpix/s"] = pixels / peer_n.median() / 1e6;
  state.counters["peer_speedup"] = peer_1.median_ratio_to(peer_n);
  state.counters["memcpy_speedup"] = copy_1.median_ratio_to(copy_n);
  state.counters["x_peer"] = peer_n.median_ratio_to(lib_n);
  state.counters["x_memcpy"] = lib_n.median_ratio_to(copy_n);
  if (!sc.label.empty()) state.SetLabel(sc.label);
}

}  // namespace

void register_duel(const std::string& name, traffic t, duel_factory make) {
  // One factory serves the rows of all sizes. It is called when a row runs, not at registration,
  // so no frames are allocated for rows that are filtered out.
  auto shared = std::make_shared<duel_factory>(std::move(make));
  for (const frame_size& s : bench_sizes) {
    benchmark::RegisterBenchmark((name + size_suffix(s)).c_str(),
                                 [t, shared, s](benchmark::State& st) {
                                   run_duel(st, t, *shared, s);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  }
}

void register_scaling(const std::string& name, traffic t, scaling_factory make) {
  auto shared = std::make_shared<scaling_factory>(std::move(make));
  for (const int threads : thread_counts)
    for (const frame_size& s : bench_sizes) {
      // Gives names such as "name/threads:2/1920x1080".
      const std::string full = name + "/threads:" + std::to_string(threads) + size_suffix(s);
      benchmark::RegisterBenchmark(full.c_str(),
                                   [t, shared, threads, s](benchmark::State& st) {
                                     run_scaling(st, t, *shared, threads, s);
                                   })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5);
    }
}

// ---- frames ----

uint32_t fourcc_of(const char* code) {
  // Reads four characters, so the string must have at least that many.
  return TAVRIX_FOURCC(code[0], code[1], code[2], code[3]);
}

// All planes share one allocation without line padding, and the record points into it, so a copied
// record must not outlive the frame. A 64x8 frame with 2-byte samples and 3 planes has pitch 128,
// plane offset 1024 and 3072 bytes in all.
frame::frame(uint32_t fourcc, int width, int height, int bytes_per_sample, int planes_)
    : memory(size_t(width) * bytes_per_sample * height * planes_), planes(planes_) {
  record.fourcc = fourcc;
  record.width = width;
  record.height = height;
  record.pitch = width * bytes_per_sample;
  record.data = memory.data;
  record.plane_offset = planes_ > 1 ? record.pitch * height : 0;
  record.flags = TAVRIX_IMAGE_FLAG_TOP_DOWN;
}

uint8_t* frame::line(int y, int plane) const {
  return record.data + ptrdiff_t(y) * record.pitch + ptrdiff_t(plane) * record.plane_offset;
}

size_t frame::plane_bytes() const { return size_t(record.pitch) * record.height; }

frame_ptr make_frame(const char* fourcc, int width, int height, int bytes_per_sample,
                     int planes) {
  return std::make_shared<frame>(fourcc_of(fourcc), width, height, bytes_per_sample, planes);
}

line_range strip_lines(int height, int index, int count) {
  const auto boundary = [&](int i) {
    // Inner boundaries are rounded down to even lines to keep the mosaic's two-line phase; the
    // last is the exact height, even when odd. Height 10 in 4 strips gives 0-2, 2-4, 4-6, 6-10.
    // Low heights can give empty strips: height 4 in 4 starts with 0-0.
    return i == count ? height : int(int64_t(height) * i / count) & ~1;
  };
  return {boundary(index), boundary(index + 1)};
}

image_buffer sub_image(const image_buffer& whole, line_range r) {
  // The plane offset is kept as it is, so moving the data pointer selects the same lines in every
  // plane. The pixels are shared, not copied.
  image_buffer s = whole;
  s.data = whole.data + ptrdiff_t(r.begin) * whole.pitch;
  s.height = r.end - r.begin;
  return s;
}

image_buffer source_strip(const image_buffer& whole, line_range r) {
  image_buffer s = sub_image(whole, r);
  // Both flags are worked out afresh from the range: a strip covering the whole picture gets
  // neither, a middle strip both. They tell the filter that real lines lie beyond the strip's edge
  // in memory.
  s.flags &= ~(TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE | TAVRIX_IMAGE_FLAG_CONTINUES_BELOW);
  if (r.begin > 0) s.flags |= TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE;
  if (r.end < whole.height) s.flags |= TAVRIX_IMAGE_FLAG_CONTINUES_BELOW;
  return s;
}

// ---- the library ----

namespace {

int32_t cpu_features() {
  // The AVX2 feature is reported only when the processor has FMA as well.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
             ? TAVRIX_CPU_FEATURE_AVX2
             : 0;
}

image_type type_of(const image_buffer& b) { return {b.fourcc, b.width, b.height, b.pitch}; }

}  // namespace

void* library_filter(const char* family, const image_buffer& dst, const image_buffer& src) {
  // Two steps: the family name gives a getter, and the getter picks a filter for this pair of
  // types and processor. Null means no such family or no filter for the pair; the caller casts the
  // result to the family's function type.
  const auto get = reinterpret_cast<filter_getter>(tavrix_img_filter_get_function_address(family));
  if (!get) return nullptr;
  const image_type d = type_of(dst), s = type_of(src);
  return get(&d, &s, cpu_features());
}

void* library_in_place_filter(const char* family, const image_buffer& image) {
  const auto get =
      reinterpret_cast<in_place_filter_getter>(tavrix_img_filter_get_function_address(family));
  if (!get) return nullptr;
  const image_type t = type_of(image);
  return get(&t, cpu_features());
}

bool writes_output(const frame_call& call, const frame& out) {
  constexpr uint8_t canary = 0xC3;
  // Overwrites the whole output, so whatever it held before is lost, and then runs the call once.
  std::memset(out.memory.data, canary, out.memory.size);
  call();
  for (size_t i = 0; i < out.memory.size; ++i)
    if (out.memory.data[i] != canary) return true;
  return false;
}

std::string check_strips(const strip_call& call, const frame& out,
                         const std::function<void(uint8_t)>& reset) {
  const size_t n = out.memory.size;
  // A given reset replaces the plain fill, for calls whose output must start from particular
  // contents.
  const auto prepare = [&](uint8_t fill) {
    if (reset)
      reset(fill);
    else
      std::memset(out.memory.data, fill, n);
  };
  prepare(0x5A);
  // Snapshot after preparing, since a reset need not leave one constant byte.
  const std::vector<uint8_t> before(out.memory.data, out.memory.data + n);
  call(0, 1);
  const std::vector<uint8_t> whole(out.memory.data, out.memory.data + n);
  if (whole == before) return {};  // nothing written: a placeholder filter
  // A different fill from the first run, so with plain fills a byte that the strips leave
  // unwritten shows up as a difference instead of matching by leftover contents.
  prepare(0xA5);
  // The strips run one after another on this thread: this compares their results with the whole
  // call, not their behaviour when run at once.
  for (int i = 0; i < 4; ++i) call(i, 4);
  for (size_t i = 0; i < n; ++i)
    if (out.memory.data[i] != whole[i])
      return "4 strips differ from one call at byte " + std::to_string(i);
  return {};
}

}  // namespace tavrix::bench::peers
