// SPDX-License-Identifier: MIT
// The colour transform by matrix: each destination of both source depths
// against memcpy of equal traffic, and the per-call cost of building the
// coefficient set on its own (to set beside a 1920x1080 conversion), and
// each row kernel on one line held in the L1 cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "matrix_transform/matrix_transform_filter.h"
#include "image/image.h"
#include "matrix_transform/matrix_transform_coefficients.h"
#include "matrix_transform/matrix_transform.h"
#include "reference/matrix_transform_ref.h"
#include "support/bench_frames.h"
#include "support/bench_support.h"

namespace tavrix::bench {
namespace {


struct format_case {
  const char* name;
  uint32_t src_code, dst_code;
  int source_bits;
  int sample_bytes;  // per pixel (packed) or per plane sample (planar)
  int planes;
};

// Source and destination of one frame in plain aligned memory.
struct frame {
  frame(const format_case& c, int w, int h)
      : src_pitch(w * c.source_bits / 8),
        dst_pitch(w * c.sample_bytes),
        src_bytes(size_t(src_pitch) * h),
        dst_plane_bytes(size_t(dst_pitch) * h),
        source(src_bytes),
        destination(dst_plane_bytes * c.planes) {
    fill_random(source.data, src_bytes, 7);
    src = image_buffer{c.src_code, w, h, src_pitch, {}, source.data, 0, 0};
    dst = image_buffer{c.dst_code, w, h, dst_pitch, {}, destination.data,
                       c.planes > 1 ? int32_t(dst_plane_bytes) : 0, 0};
  }
  int32_t src_pitch, dst_pitch;
  size_t src_bytes, dst_plane_bytes;
  aligned_buffer source, destination;
  image_buffer src{}, dst{};
};

using filter_fn = void (*)(image_buffer*, const image_buffer*, const color_transform_params*);

// A band of the frame converted by the filter and by the model must agree
// before the frame is timed.
void check_against_model(const format_case& c, filter_fn f, int w) {
  frame got(c, w, 8), want(c, w, 8);
  std::memcpy(want.source.data, got.source.data, got.src_bytes);
  const color_transform_params p = camera_color_params();
  f(&got.dst, &got.src, &p);
  test::ref_matrix_filter(c.source_bits, &want.dst, &want.src, &p);
  if (std::memcmp(got.destination.data, want.destination.data, got.destination.size) != 0) {
    std::fprintf(stderr, "%s: filter and model differ at width %d\n", c.name, w);
    std::abort();
  }
}

void register_format(const format_case& c) {
  const double written = double(c.sample_bytes * c.planes);
  const filter_fn f = c.source_bits == 16 ? &matrix_filter_16 : &matrix_filter_8;
  register_case(std::string("matrix_") + c.name, {c.source_bits / 8.0, written},
                [c, f](int w, int h) -> frame_call {
                  check_against_model(c, f, w);
                  auto fr = std::make_shared<frame>(c, w, h);
                  auto p = std::make_shared<color_transform_params>(camera_color_params());
                  return [fr, p, f] { f(&fr->dst, &fr->src, p.get()); };
                });
}

const bool registered = [] {
  const format_case cases[] = {
      {"RG16_to_RGB6", fourcc("RG16"), fourcc("RGB6"), 16, 8, 1},
      {"RG16_to_YUGp", fourcc("RG16"), fourcc("YUGp"), 16, 2, 3},
      {"RG16_to_YUfp", fourcc("RG16"), fourcc("YUfp"), 16, 4, 3},
      {"RGGB_to_RGB4", fourcc("RGGB"), fourcc("RGB4"), 8, 4, 1},
      {"RGGB_to_RGB3", fourcc("RGGB"), fourcc("RGB3"), 8, 3, 1},
      {"RGGB_to_YU8p", fourcc("RGGB"), fourcc("YU8p"), 8, 1, 3},
  };
  for (const format_case& c : cases) register_format(c);
  return true;
}();

// What every call pays before its first line.
void matrix_build_coefficient_set(benchmark::State& state) {
  const color_transform_params p = camera_color_params();
  alignas(32) matrix_coefficient_set set;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&p);
    build_coefficient_set(p, fourcc("RGB4"), 255.0f, coefficient_layout::sources_8, &set);
    benchmark::DoNotOptimize(&set);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(matrix_build_coefficient_set)->Unit(benchmark::kNanosecond);

// The core clock in GHz, from a chain of dependent adds (one a cycle on
// every x86-64 core): the cycle counters are not readable in a virtual
// machine, and the clock of a shared machine moves with its load.
double core_clock_ghz() {
  constexpr uint64_t adds = 4u << 20;
  uint64_t v = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < adds / 4; ++i)
    asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0" : "+r"(v));
  const auto t1 = std::chrono::steady_clock::now();
  return double(adds) / std::chrono::duration<double, std::nano>(t1 - t0).count();
}

// One line of one row kernel converted over and over, its five source
// lines and its output all in the L1 cache: the kernel's own cost, without
// the memory traffic of a frame, as time_per_16px (in seconds) and as
// cycles_per_16px at the core clock measured just before and after. The
// row and its block are the ones a call with these ordinary parameters
// takes: in range, and for 8-bit mosaics with the vertical weights doubled.
struct row_case {
  const char* name;
  matrix_output output;
  uint32_t dst_code;
  int source_bits;
};

void matrix_row_in_l1(benchmark::State& state, const row_case& c, const matrix_row_table& rows) {
  constexpr int width = 2048;
  const bool sixteen = c.source_bits == 16;
  const ptrdiff_t line_bytes = width * c.source_bits / 8;
  const int32_t plane_bytes = width * 8;  // enough for every destination's line
  aligned_buffer source(5 * line_bytes), destination(3 * plane_bytes);
  fill_random(source.data, source.size, 11);
  alignas(32) matrix_coefficient_set set;
  build_coefficient_set(camera_color_params(), c.dst_code, sixteen ? 65535.0f : 255.0f,
                        sixteen ? coefficient_layout::sources_16 : coefficient_layout::sources_8,
                        &set);
  const bool means = !sixteen && double_vertical_weights(&set, coefficient_layout::sources_8);
  const matrix_row row =
      (means ? rows.means_in_range : rows.in_range)[int(c.output)];
  const uint8_t* s = source.data;
  const line_window window{s,
                           s + line_bytes,
                           s + 2 * line_bytes,
                           s + 3 * line_bytes,
                           s + 4 * line_bytes,
                           destination.data,
                           plane_bytes};
  const double clock_before = core_clock_ghz();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    row(width, &window, &set.block[0]);
    benchmark::ClobberMemory();
  }
  const auto t1 = std::chrono::steady_clock::now();
  const double ghz = (clock_before + core_clock_ghz()) / 2;
  const double steps = double(state.iterations()) * (width - 4) / 16.0;
  state.counters["time_per_16px"] =
      benchmark::Counter(steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["cycles_per_16px"] =
      std::chrono::duration<double, std::nano>(t1 - t0).count() * ghz / steps;
}

const bool rows_registered = [] {
  static constexpr row_case cases[] = {
      {"RGB6", matrix_output::rgb6, fourcc("RGB6"), 16},
      {"YUGp", matrix_output::yugp, fourcc("YUGp"), 16},
      {"YUfp", matrix_output::yufp, fourcc("YUfp"), 16},
      {"RGB3", matrix_output::rgb3, fourcc("RGB3"), 8},
      {"RGB4", matrix_output::rgb4, fourcc("RGB4"), 8},
      {"YU8p", matrix_output::yu8p, fourcc("YU8p"), 8},
  };
  // The AVX-512 rows where the processor runs them, beside the AVX2 rows.
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  for (const row_case& c : cases) {
    benchmark::RegisterBenchmark((std::string("matrix_row_in_l1/") + c.name).c_str(),
                                 [&c](benchmark::State& state) {
                                   matrix_row_in_l1(state, c, matrix_rows_avx2);
                                 });
    if (avx512)
      benchmark::RegisterBenchmark((std::string("matrix_row_in_l1/avx512_") + c.name).c_str(),
                                   [&c](benchmark::State& state) {
                                     matrix_row_in_l1(state, c, matrix_rows_avx512);
                                   });
  }
  return true;
}();

}  // namespace
}  // namespace tavrix::bench
