// Tone mapping with the curve cached ("Y16 " and "RG16", in place: 2 bytes
// read and 2 written per pixel), and a curve rebuild against a plain scalar
// rebuild of the same arithmetic timed in the same iterations.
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

#include "filter_module/filters.h"
#include "image/image.h"
#include "support/bench_frames.h"
#include "support/bench_support.h"
#include "tonemapping/tone_curve.h"

namespace tavrix::bench {
namespace {

// ---- a scalar model of the curve and of the filter, to check and to time ----

float bits(uint32_t b) { return std::bit_cast<float>(b); }

float scalar_curve_entry(int i, float k, float s, float off, float contrast) {
  const float y = (s * float(i) + off) * k;
  const uint32_t yb = std::bit_cast<uint32_t>(y);
  const float m = bits((yb & 0x007FFFFF) | 0x3F800000);
  float q = bits(0x3D74552F) * m;
  q = (q + bits(0xBEEE7397)) * m;
  q = (q + bits(0x3FBD96DD)) * m;
  q = (q + bits(0xC02153F6)) * m;
  q = (q + bits(0x4038D96C)) * (m - 1.0f);
  float z = (q + float(int((yb >> 23) & 0xFF) - 127)) * contrast;
  if (!(z < 129.0f)) z = 129.0f;
  if (!(z > bits(0xC2FDFFFF))) z = bits(0xC2FDFFFF);
  const int n = _mm_cvtss_si32(_mm_set_ss(z - 0.5f));  // nearest, ties to even
  const float f = z - float(n);
  float p = bits(0x3D9FCB52) * f;
  p = (p + bits(0x3E677E26)) * f;
  p = (p + bits(0x3F322226)) * f;
  p = p + bits(0x3F7FFB19);
  return p * bits(uint32_t(n + 127) << 23);
}

void scalar_build_tone_curve(tonemapping_state* st, float intensity, float contrast,
                             float global_mix, float global_level) {
  const float a = intensity < -8.0f ? -8.0f : intensity > 8.0f ? 8.0f : intensity;
  const float k = expf(-a), s = (1.0f - global_mix) / 65535.0f, off = global_mix * global_level;
  for (int i = 1; i <= 65536; ++i) st->tone_curve[i] = scalar_curve_entry(i, k, s, off, contrast);
  st->tone_curve[0] = st->tone_curve[1];
  for (int j = 0; j < 256; ++j) st->tone_curve_coarse[j] = st->tone_curve[256 * j];
  for (int j = 0; j < 256; ++j) st->tone_curve_coarse_255[j] = st->tone_curve[256 * j] * 255.0f;
  st->cached_intensity = intensity;
  st->cached_global_mix = global_mix;
  st->cached_global_level = global_level;
  st->cached_contrast = contrast;
}

uint16_t scalar_response(uint32_t v, float t, float gain, float offset) {
  const float x = float(v) * bits(0x37800080);
  float w = std::fma(x / (t + x), gain, offset);
  if (!(w > 0.0f)) w = 0.0f;
  w = std::nearbyint(w);
  return w > 65535.0f ? 65535 : uint16_t(w);
}

// The filter's result on a packed image (pitch 2 * w) of the given code.
std::vector<uint16_t> scalar_tonemap(const std::vector<uint16_t>& in, int w, int h, bool mono,
                                     bool even_green, const tonemapping_state& st,
                                     const tonemapping_params& p) {
  std::vector<uint16_t> out(in.size());
  const float gain = p.output_gain * 65535.0f, offset = p.output_offset * 65535.0f;
  for (int r = 0; r < h; ++r) {
    const uint16_t* cur = &in[size_t(r) * w];
    const uint16_t* nbr = &in[size_t(r + 1 < h ? r + 1 : h - 2) * w];
    const bool green_row = (r % 2 == 0) == even_green;
    for (int k = 0; k < w; ++k) {
      uint32_t j = cur[k];
      if (!mono) {
        const int base = k >= w - 8 ? w - 8 : 0, t = k - base;
        const int o = base + (t | 1), e = base + (k == w - 1 ? t - 1 : t + (t & 1));
        j = ((cur[e] + cur[o] + (green_row ? nbr[e] : nbr[o])) * 2730u) >> 13;
      }
      out[size_t(r) * w + k] = scalar_response(cur[k], st.tone_curve[j], gain, offset);
    }
  }
  return out;
}

// ---- the filter, curve cached ----

const tonemapping_params bench_params = {0.5f, 0.2f, 0.3f, 0.6f, 1.0f, 0.0f};

struct tonemapping_frame {
  tonemapping_frame(uint32_t code, int w, int h)
      : image(size_t(w) * h * 2), scratch(size_t(w) * 256), state(sizeof(tonemapping_state)) {
    fill_random(image.data, image.size, 7);
    record = image_buffer{code, w, h, 2 * w, {}, image.data, 0, 0};
    build_tone_curve_avx2(reinterpret_cast<tonemapping_state*>(state.data), bench_params.intensity,
                     bench_params.contrast, bench_params.global_mix, bench_params.global_level);
  }
  void call() {
    tonemapping_filter(&record, &bench_params, reinterpret_cast<tonemapping_state*>(state.data),
                       scratch.data, scratch.size);
  }
  aligned_buffer image, scratch, state;
  image_buffer record;
};

void check_against_scalar(tonemapping_frame& f, bool mono, bool even_green) {
  const int w = f.record.width, h = f.record.height;
  std::vector<uint16_t> in(size_t(w) * h), got(in.size());
  std::memcpy(in.data(), f.image.data, in.size() * 2);
  f.call();
  std::memcpy(got.data(), f.image.data, got.size() * 2);
  const auto& st = *reinterpret_cast<const tonemapping_state*>(f.state.data);
  if (got != scalar_tonemap(in, w, h, mono, even_green, st, bench_params)) {
    std::fprintf(stderr, "tonemapping bench: filter differs from the scalar model\n");
    std::abort();
  }
}


enum class frame_content { scene, noise };

// Every timed call sees the same input frame, put back after the previous
// call: the filter's own output would collapse to a few values within ten
// calls and make every curve lookup a cache hit.
void register_filter(const char* name, const char (&code)[5], bool mono, bool even_green,
                     frame_content content) {
  register_consuming_case(name, {2, 2}, [c = fourcc(code), mono, even_green, content](int w, int h) {
    auto f = std::make_shared<tonemapping_frame>(c, w, h);
    check_against_scalar(*f, mono, even_green);
    auto input = std::make_shared<aligned_buffer>(f->image.size);
    if (content == frame_content::noise)
      fill_random(input->data, input->size, 7);
    else
      fill_camera_scene16(input->data, w, h, !mono);
    return consuming_call{[f, input] { std::memcpy(f->image.data, input->data, input->size); },
                          [f] { f->call(); }};
  });
}

// ---- the rebuild ----

double seconds_of(void (*f)(tonemapping_state*), tonemapping_state* st) {
  const auto t0 = std::chrono::steady_clock::now();
  f(st);
  benchmark::ClobberMemory();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void rebuild_avx2(tonemapping_state* st) { build_tone_curve_avx2(st, 0.5f, 0.6f, 0.2f, 0.3f); }
void rebuild_scalar(tonemapping_state* st) { scalar_build_tone_curve(st, 0.5f, 0.6f, 0.2f, 0.3f); }

// Reports the kernel's time; x_scalar = scalar time / kernel time.
void tone_curve_rebuild(benchmark::State& state) {
  auto a = std::make_unique<tonemapping_state>(), b = std::make_unique<tonemapping_state>();
  rebuild_avx2(a.get());
  rebuild_scalar(b.get());
  if (std::memcmp(a.get(), b.get(), sizeof(tonemapping_state)) != 0) {
    std::fprintf(stderr, "tonemapping bench: rebuild differs from the scalar model\n");
    std::abort();
  }
  double t_kernel = 0, t_scalar = 0;
  for (auto _ : state) {
    const double t = seconds_of(rebuild_avx2, a.get());
    t_scalar += seconds_of(rebuild_scalar, b.get());
    t_kernel += t;
    state.SetIterationTime(t);
  }
  state.counters["x_scalar"] = t_kernel > 0 ? t_scalar / t_kernel : 0;
  state.counters["entries/s"] =
      benchmark::Counter(double(state.iterations()) * 65536, benchmark::Counter::kIsRate);
}

const bool registered = [] {
  register_filter("tonemapping_Y16", "Y16 ", true, false, frame_content::scene);
  register_filter("tonemapping_RG16", "RG16", false, false, frame_content::scene);
  // Uniform noise: every lookup a different cache line of the 256 KB curve.
  register_filter("tonemapping_Y16_noise", "Y16 ", true, false, frame_content::noise);
  register_filter("tonemapping_RG16_noise", "RG16", false, false, frame_content::noise);
  benchmark::RegisterBenchmark("tone_curve_rebuild", tone_curve_rebuild)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(0.5);
  return true;
}();

}  // namespace
}  // namespace tavrix::bench
