// SPDX-License-Identifier: MIT
// Tone mapping with the curve cached ("Y16 " and "RG16", in place: 2 bytes
// read and 2 written per pixel), and a curve rebuild against the reference
// model's scalar rebuild timed in the same iterations.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tonemapping/tonemapping_filter.h"
#include "image/image.h"
#include "reference/tonemapping_ref.h"
#include "support/bench_frames.h"
#include "support/bench_support.h"
#include "tonemapping/tone_curve.h"
#include "tonemapping/tonemapping.h"

namespace tavrix::bench {
namespace {

// ---- the filter, curve cached ----

const tonemapping_params bench_params = {0.5f, 0.2f, 0.3f, 0.6f, 1.0f, 0.0f};

using filter_fn = decltype(&tonemapping_filter);

struct tonemapping_frame {
  tonemapping_frame(uint32_t code, int w, int h, filter_fn f, const tone_row_table& t)
      : image(size_t(w) * h * 2), scratch(size_t(w) * 256), state(sizeof(tonemapping_state)),
        filter(f), rows(&t) {
    fill_random(image.data, image.size, 7);
    record = image_buffer{code, w, h, 2 * w, {}, image.data, 0, 0};
    tone_rows_avx2.build_curve(reinterpret_cast<tonemapping_state*>(state.data),
                               bench_params.intensity, bench_params.contrast,
                               bench_params.global_mix, bench_params.global_level);
  }
  void call() {
    filter(&record, &bench_params, reinterpret_cast<tonemapping_state*>(state.data), scratch.data,
           scratch.size);
  }
  // The grey image mapped pixel by pixel, without the table the filter
  // chooses for large images: what the table saves.
  void call_direct() {
    const tone_response_terms terms{reinterpret_cast<tonemapping_state*>(state.data)->tone_curve,
                                    bench_params.output_gain * 65535.0f,
                                    bench_params.output_offset * 65535.0f};
    tone_plan plan{};
    plan.walk = tone_walk::monochrome;
    plan.rows[0] = plan.rows[1] = rows->monochrome;
    plan.terms = terms;
    tone_map_lines(plan, record);
  }
  aligned_buffer image, scratch, state;
  image_buffer record;
  filter_fn filter;
  const tone_row_table* rows;
};

// One call against the reference model of the filter on a copy of the
// frame and of the curve.
void check_against_model(tonemapping_frame& f) {
  aligned_buffer image(f.image.size), scratch(f.scratch.size), model_state(f.state.size);
  std::memcpy(image.data, f.image.data, image.size);
  std::memcpy(model_state.data, f.state.data, model_state.size);
  image_buffer model = f.record;
  model.data = image.data;
  f.call();
  test::ref_tonemapping_filter(&model, &bench_params,
                               reinterpret_cast<tonemapping_state*>(model_state.data), scratch.data,
                               scratch.size);
  if (std::memcmp(image.data, f.image.data, image.size) != 0) {
    std::fprintf(stderr, "tonemapping bench: filter differs from the reference model\n");
    std::abort();
  }
}

enum class frame_content { scene, noise };

// The AVX-512 rows run where the processor has AVX-512 F, BW, DQ and VL.
bool runs_avx512_rows() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

// Every timed call sees the same input frame, put back after the previous
// call: the filter's own output would collapse to a few values within ten
// calls and make every curve lookup a cache hit.
// The filter on the AVX2 rows, or on the AVX-512 rows of the portable
// module (`wide`).
void register_filter(const char* name, const char (&code)[5], frame_content content,
                     bool direct = false, bool wide = false) {
  const bool mono = fourcc(code) == fourcc("Y16 ");
  register_consuming_case(name, {2, 2}, [c = fourcc(code), mono, content, direct, wide](int w, int h) {
    auto f = wide ? std::make_shared<tonemapping_frame>(c, w, h, &tonemapping_filter_512,
                                                        tone_rows_avx512)
                  : std::make_shared<tonemapping_frame>(c, w, h, &tonemapping_filter,
                                                        tone_rows_avx2);
    check_against_model(*f);
    auto input = std::make_shared<aligned_buffer>(f->image.size);
    if (content == frame_content::noise)
      fill_random(input->data, input->size, 7);
    else
      fill_camera_scene16(input->data, w, h, !mono);
    return consuming_call{[f, input] { std::memcpy(f->image.data, input->data, input->size); },
                          [f, direct] { direct ? f->call_direct() : f->call(); }};
  });
}

// ---- the rebuild ----

double seconds_of(void (*f)(tonemapping_state*), tonemapping_state* st) {
  const auto t0 = std::chrono::steady_clock::now();
  f(st);
  benchmark::ClobberMemory();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void rebuild_avx2(tonemapping_state* st) { tone_rows_avx2.build_curve(st, 0.5f, 0.6f, 0.2f, 0.3f); }
void rebuild_avx512(tonemapping_state* st) {
  tone_rows_avx512.build_curve(st, 0.5f, 0.6f, 0.2f, 0.3f);
}
void rebuild_scalar(tonemapping_state* st) {
  test::ref_build_tone_curve(st, 0.5f, 0.6f, 0.2f, 0.3f);
}

// Reports the kernel's time; x_scalar = scalar time / kernel time.
void tone_curve_rebuild(benchmark::State& state, void (*rebuild)(tonemapping_state*)) {
  auto a = std::make_unique<tonemapping_state>(), b = std::make_unique<tonemapping_state>();
  rebuild(a.get());
  rebuild_scalar(b.get());
  if (std::memcmp(a.get(), b.get(), sizeof(tonemapping_state)) != 0) {
    std::fprintf(stderr, "tonemapping bench: rebuild differs from the reference model\n");
    std::abort();
  }
  double t_kernel = 0, t_scalar = 0;
  for (auto _ : state) {
    const double t = seconds_of(rebuild, a.get());
    t_scalar += seconds_of(rebuild_scalar, b.get());
    t_kernel += t;
    state.SetIterationTime(t);
  }
  state.counters["x_scalar"] = t_kernel > 0 ? t_scalar / t_kernel : 0;
  state.counters["entries/s"] =
      benchmark::Counter(double(state.iterations()) * 65536, benchmark::Counter::kIsRate);
}

const bool registered = [] {
  register_filter("tonemapping_Y16", "Y16 ", frame_content::scene);
  register_filter("tonemapping_RG16", "RG16", frame_content::scene);
  register_filter("tonemapping_Y16_direct", "Y16 ", frame_content::scene, true);
  // Uniform noise: every lookup a different cache line of the 256 KB curve.
  register_filter("tonemapping_Y16_noise", "Y16 ", frame_content::noise);
  register_filter("tonemapping_RG16_noise", "RG16", frame_content::noise);
  register_filter("tonemapping_Y16_noise_direct", "Y16 ", frame_content::noise, true);
  benchmark::RegisterBenchmark("tone_curve_rebuild", tone_curve_rebuild, &rebuild_avx2)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(0.5);
  if (runs_avx512_rows()) {
    register_filter("tonemapping_Y16_avx512", "Y16 ", frame_content::scene, false, true);
    register_filter("tonemapping_RG16_avx512", "RG16", frame_content::scene, false, true);
    register_filter("tonemapping_Y16_direct_avx512", "Y16 ", frame_content::scene, true, true);
    register_filter("tonemapping_Y16_noise_avx512", "Y16 ", frame_content::noise, false, true);
    register_filter("tonemapping_RG16_noise_avx512", "RG16", frame_content::noise, false, true);
    register_filter("tonemapping_Y16_noise_direct_avx512", "Y16 ", frame_content::noise, true,
                    true);
    benchmark::RegisterBenchmark("tone_curve_rebuild_avx512", tone_curve_rebuild,
                                 &rebuild_avx512)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.5);
  }
  return true;
}();

}  // namespace
}  // namespace tavrix::bench
