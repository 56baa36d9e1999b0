#include "peers/peer_support.h"

#include <benchmark/benchmark.h>

#include <barrier>
#include <chrono>
#include <cstring>
#include <opencv2/core.hpp>
#include <thread>
#include <vector>

namespace tavrix::bench::peers {
namespace {

using clock_type = std::chrono::steady_clock;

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
  cv::setNumThreads(n);
  return cv::getNumThreads() == n;
}

size_t copy_bytes_of(traffic t, double pixels) {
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
  double t_lib = 0, t_peer = 0, t_copy = 0;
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
    t_lib += a;
    t_peer += b;
    t_copy += c;
    state.SetIterationTime(a + b + c);
  }
  const double n = double(state.iterations());
  state.SetBytesProcessed(int64_t(n * pixels * (t.read + t.written)));
  state.counters["ms"] = t_lib / n * 1e3;
  state.counters["peer_ms"] = t_peer / n * 1e3;
  state.counters["Mpix/s"] = n * pixels / t_lib / 1e6;
  state.counters["peer_Mpix/s"] = n * pixels / t_peer / 1e6;
  state.counters["x_peer"] = t_peer / t_lib;
  state.counters["x_memcpy"] = t_lib / t_copy;
  state.counters["peer_x_memcpy"] = t_peer / t_copy;
  if (!d.label.empty()) state.SetLabel(d.label);
}

// Runs task(i, n) for i = 0..n-1 at once: task 0 on the calling thread,
// the others on n - 1 workers that wait on a barrier between runs.
class strip_pool {
 public:
  explicit strip_pool(int n) : n_(n), start_(n), done_(n) {
    for (int i = 1; i < n; ++i) workers_.emplace_back([this, i] { work(i); });
  }
  ~strip_pool() {
    stop_ = true;
    start_.arrive_and_wait();
    for (std::thread& w : workers_) w.join();
  }
  strip_pool(const strip_pool&) = delete;
  strip_pool& operator=(const strip_pool&) = delete;

  void run(const strip_call& task) {
    if (n_ == 1) return task(0, 1);
    task_ = &task;
    start_.arrive_and_wait();
    task(0, n_);
    done_.arrive_and_wait();
  }

 private:
  void work(int i) {
    for (;;) {
      start_.arrive_and_wait();
      if (stop_) return;
      (*task_)(i, n_);
      done_.arrive_and_wait();
    }
  }

  const int n_;
  std::barrier<> start_, done_;
  const strip_call* task_ = nullptr;  // published by the start barrier
  bool stop_ = false;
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
    const size_t begin = copy_bytes * i / n / 64 * 64;
    const size_t end = i + 1 == n ? copy_bytes : copy_bytes * (i + 1) / n / 64 * 64;
    std::memcpy(copy_dst.data + begin, copy_src.data + begin, end - begin);
  };

  bool threads_ok = true;
  const auto peer_on = [&](int n) {
    if (sc.reset_peer) sc.reset_peer();
    if (sc.peer_strip) {
      if (n == 1) return seconds_of([&] { sc.peer_strip(0, 1); });
      return seconds_of([&] { pool.run(sc.peer_strip); });
    }
    threads_ok = opencv_on_threads(n) && threads_ok;  // outside the timed call
    const double dt = seconds_of(sc.peer_frame);
    opencv_on_threads(1);
    return dt;
  };
  const auto library_on = [&](int n) {
    if (sc.reset_library) sc.reset_library();
    if (n == 1) return seconds_of([&] { sc.library(0, 1); });
    return seconds_of([&] { pool.run(sc.library); });
  };
  const auto copy_on = [&](int n) {
    if (n == 1) return seconds_of([&] { copy_strip(0, 1); });
    return seconds_of([&] { pool.run(copy_strip); });
  };

  library_on(threads);  // warm every path once
  peer_on(threads);
  copy_on(threads);
  double lib_n = 0, lib_1 = 0, peer_n = 0, peer_1 = 0, copy_n = 0, copy_1 = 0;
  bool many_first = true;
  for (auto _ : state) {
    const double before = lib_n + lib_1 + peer_n + peer_1 + copy_n + copy_1;
    if (many_first) {
      lib_n += library_on(threads);
      peer_n += peer_on(threads);
    }
    if (threads > 1) {
      lib_1 += library_on(1);
      peer_1 += peer_on(1);
    }
    if (!many_first) {
      lib_n += library_on(threads);
      peer_n += peer_on(threads);
    }
    many_first = !many_first;
    copy_n += copy_on(threads);
    if (threads > 1) copy_1 += copy_on(1);
    benchmark::DoNotOptimize(copy_dst.data[copy_bytes / 2]);
    state.SetIterationTime(lib_n + lib_1 + peer_n + peer_1 + copy_n + copy_1 - before);
  }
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
  state.counters["ms"] = lib_n / n * 1e3;
  state.counters["Mpix/s"] = n * pixels / lib_n / 1e6;
  state.counters["speedup"] = lib_1 / lib_n;
  state.counters["peer_Mpix/s"] = n * pixels / peer_n / 1e6;
  state.counters["peer_speedup"] = peer_1 / peer_n;
  state.counters["memcpy_speedup"] = copy_1 / copy_n;
  state.counters["x_peer"] = peer_n / lib_n;
  state.counters["x_memcpy"] = lib_n / copy_n;
  if (!sc.label.empty()) state.SetLabel(sc.label);
}

}  // namespace

void register_duel(const std::string& name, traffic t, duel_factory make) {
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
  return TAVRIX_FOURCC(code[0], code[1], code[2], code[3]);
}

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
    return i == count ? height : int(int64_t(height) * i / count) & ~1;
  };
  return {boundary(index), boundary(index + 1)};
}

image_buffer sub_image(const image_buffer& whole, line_range r) {
  image_buffer s = whole;
  s.data = whole.data + ptrdiff_t(r.begin) * whole.pitch;
  s.height = r.end - r.begin;
  return s;
}

image_buffer source_strip(const image_buffer& whole, line_range r) {
  image_buffer s = sub_image(whole, r);
  s.flags &= ~(TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE | TAVRIX_IMAGE_FLAG_CONTINUES_BELOW);
  if (r.begin > 0) s.flags |= TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE;
  if (r.end < whole.height) s.flags |= TAVRIX_IMAGE_FLAG_CONTINUES_BELOW;
  return s;
}

// ---- the library ----

namespace {

int32_t cpu_features() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
             ? TAVRIX_CPU_FEATURE_AVX2
             : 0;
}

image_type type_of(const image_buffer& b) { return {b.fourcc, b.width, b.height, b.pitch}; }

}  // namespace

void* library_filter(const char* family, const image_buffer& dst, const image_buffer& src) {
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
  std::memset(out.memory.data, canary, out.memory.size);
  call();
  for (size_t i = 0; i < out.memory.size; ++i)
    if (out.memory.data[i] != canary) return true;
  return false;
}

std::string check_strips(const strip_call& call, const frame& out,
                         const std::function<void(uint8_t)>& reset) {
  const size_t n = out.memory.size;
  const auto prepare = [&](uint8_t fill) {
    if (reset)
      reset(fill);
    else
      std::memset(out.memory.data, fill, n);
  };
  prepare(0x5A);
  const std::vector<uint8_t> before(out.memory.data, out.memory.data + n);
  call(0, 1);
  const std::vector<uint8_t> whole(out.memory.data, out.memory.data + n);
  if (whole == before) return {};  // nothing written: a placeholder filter
  prepare(0xA5);
  for (int i = 0; i < 4; ++i) call(i, 4);
  for (size_t i = 0; i < n; ++i)
    if (out.memory.data[i] != whole[i])
      return "4 strips differ from one call at byte " + std::to_string(i);
  return {};
}

}  // namespace tavrix::bench::peers
