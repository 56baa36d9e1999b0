// SPDX-License-Identifier: MIT
// Gradient demosaic, one thread, at the bench sizes: a 12-bit "RG16" frame
// into "RGB6" in the perceptual space with a camera matrix (what develop
// runs), into "YUGp", and an 8-bit "RGGB" frame into "RGB3", each on the
// AVX2 rows and, where the processor runs them, on the AVX-512 rows. Then
// the 24-Mpixel frame of a camera (6000 x 4000) on one and on two threads,
// split into two strips with the continuation flags.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gradient_demosaic/gradient_demosaic_filter.h"
#include "image/image.h"
#include "support/bench_frames.h"
#include "support/bench_support.h"

// The per-pixel model, for the one check of every case before it is timed.
#include "reference/gradient_demosaic_ref.h"

namespace tavrix::bench {
namespace {

using gradient_filter = void (*)(image_buffer*, const image_buffer*, const demosaic_params*);

struct gradient_case {
  uint32_t src_code, dst_code;
  bool perceptual;
  gradient_filter filter = &transform_by_gradient;
};

int bytes_of(uint32_t c) {
  return c == fourcc("RGB3") ? 3 : c == fourcc("RGB4") ? 4 : c == fourcc("RGB6") ? 8 : 2;
}
int planes_of(uint32_t c) { return c == fourcc("YUGp") ? 3 : 1; }

struct gradient_frames {
  aligned_buffer src, dst;
  image_buffer src_rec{}, dst_rec{};
  demosaic_params params{};
  gradient_frames(size_t src_bytes, size_t dst_bytes) : src(src_bytes), dst(dst_bytes) {}
};

demosaic_params camera_params(bool perceptual) {
  demosaic_params p{};
  const float m[9] = {1.62f, -0.45f, -0.17f, -0.21f, 1.38f, -0.17f, 0.02f, -0.55f, 1.53f};
  std::memcpy(p.matrix, m, sizeof m);
  p.apply_matrix = 1;
  p.perceptual = perceptual;
  p.significant_bits = 12;
  return p;
}

std::shared_ptr<gradient_frames> make_frames(const gradient_case& c, int w, int h) {
  const bool deep = fourcc_bits_per_pixel(c.src_code) == 16;
  const int src_pitch = w * (deep ? 2 : 1);
  const int dst_pitch = w * bytes_of(c.dst_code);
  const int planes = planes_of(c.dst_code);
  auto f = std::make_shared<gradient_frames>(size_t(src_pitch) * h,
                                             size_t(dst_pitch) * h * size_t(planes) + 64);
  if (deep) {
    fill_camera_scene16(f->src.data, w, h, true);
    // 12 significant bits
    auto* s = reinterpret_cast<uint16_t*>(f->src.data);
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) s[i] = uint16_t(s[i] >> 4);
  } else {
    fill_random(f->src.data, f->src.size, 7);
  }
  f->src_rec = {c.src_code, w, h, src_pitch, {}, f->src.data, 0, 0};
  f->dst_rec = {c.dst_code, w, h, dst_pitch, {}, f->dst.data, dst_pitch * h, image_flag_top_down};
  f->params = camera_params(c.perceptual);
  return f;
}

void check_against_model(const gradient_frames& f) {
  const size_t bytes = size_t(f.dst_rec.pitch) * size_t(f.dst_rec.height) *
                       size_t(planes_of(f.dst_rec.fourcc));
  std::vector<uint8_t> want(bytes + 64);
  image_buffer want_rec = f.dst_rec;
  want_rec.data = want.data();
  ref::ref_transform_by_gradient(&want_rec, &f.src_rec, &f.params);
  if (std::memcmp(want.data(), f.dst_rec.data, bytes) != 0) {
    std::fprintf(stderr, "gradient demosaic bench: output differs from the model\n");
    std::abort();
  }
}

frame_call make_call(const gradient_case& c, int w, int h) {
  auto f = make_frames(c, w, h);
  image_buffer d = f->dst_rec;
  c.filter(&d, &f->src_rec, &f->params);
  if (w * h <= 640 * 480) check_against_model(*f);
  return [f, filter = c.filter] {
    image_buffer dst = f->dst_rec;
    filter(&dst, &f->src_rec, &f->params);
  };
}

void register_gradient(const char* name, traffic t, gradient_case c) {
  register_case(name, t, [c](int w, int h) { return make_call(c, w, h); });
}

// The frame in `threads` strips of even height, one thread each.
void camera_frame(benchmark::State& state, gradient_filter filter) {
  const int threads = int(state.range(0));
  constexpr int w = 6000, h = 4000;
  const auto f = make_frames({fourcc("RG16"), fourcc("RGB6"), true}, w, h);
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      const int y0 = (h * i / threads) & ~1, y1 = (h * (i + 1) / threads) & ~1;
      pool.emplace_back([&f, y0, y1, filter] {
        image_buffer s = f->src_rec, d = f->dst_rec;
        s.data += ptrdiff_t(y0) * s.pitch;
        s.height = y1 - y0;
        s.flags = (y0 > 0 ? image_flag_continues_above : 0u) |
                  (y1 < f->src_rec.height ? image_flag_continues_below : 0u);
        d.data += ptrdiff_t(y0) * d.pitch;
        d.height = y1 - y0;
        filter(&d, &s, &f->params);
      });
    }
    for (std::thread& t : pool) t.join();
  }
  state.counters["Mpix/s"] = benchmark::Counter(double(w) * h * 1e-6 * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
void register_camera_frame(const std::string& name, gradient_filter filter) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [filter](benchmark::State& s) { camera_frame(s, filter); })
      ->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}

struct named_case {
  const char* name;
  traffic t;
  gradient_case c;
};

const bool registered = [] {
  const named_case cases[] = {
      {"gradient_rg16_rgb6_perceptual", {2, 8}, {fourcc("RG16"), fourcc("RGB6"), true}},
      {"gradient_rg16_yugp", {2, 6}, {fourcc("RG16"), fourcc("YUGp"), false}},
      {"gradient_rggb_rgb3", {1, 3}, {fourcc("RGGB"), fourcc("RGB3"), false}},
  };
  register_camera_frame("gradient_rg16_rgb6_24mpix_threads", &transform_by_gradient);
  for (const named_case& n : cases) register_gradient(n.name, n.t, n.c);
  if (runs_avx512_rows()) {
    register_camera_frame("gradient_rg16_rgb6_24mpix_threads_avx512", &transform_by_gradient_512);
    for (named_case n : cases) {
      n.c.filter = &transform_by_gradient_512;
      register_gradient((std::string(n.name) + "_avx512").c_str(), n.t, n.c);
    }
  }
  return true;
}();

}  // namespace
}  // namespace tavrix::bench
