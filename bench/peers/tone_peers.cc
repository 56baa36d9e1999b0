// SPDX-License-Identifier: MIT
// Tone mapping in place against the plain lookup-and-divide loop of
// plain_tone_loop.cc, on the same 16-bit frames with the same parameters.
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "peers/peer_support.h"
#include "peers/plain_tone_loop.h"
#include "support/bench_frames.h"
#include "tonemapping/tonemapping_filter.h"

namespace tavrix::bench::peers {
namespace {

// The parameters and frames of the library's own tone-mapping benchmark.
constexpr tonemapping_params tone_params = {0.5f, 0.2f, 0.3f, 0.6f, 1.0f, 0.0f};


enum class frame_content { scene, noise };

// The filter on the portable module's AVX-512 rows runs where the processor
// has AVX-512 F, BW, DQ and VL.
bool runs_avx512_rows() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

// sigma(i) = (e^-intensity * ((1 - mix) * i / 65535 + mix * level))^contrast:
// the curve's closed form, which is what a hand-written loop would tabulate.
// In 64-byte aligned memory like the library's curve, so that neither table
// straddles more cache lines than the other.
void fill_plain_sigma_table(float* t, const tonemapping_params& p) {
  const float k = std::exp(-p.intensity);
  for (int i = 0; i < 65536; ++i)
    t[i] = std::pow(k * ((1 - p.global_mix) * float(i) / 65535.0f + p.global_mix * p.global_level),
                    p.contrast);
}

struct tone_frames {
  frame_ptr image, peer_image;
  std::vector<uint8_t> pristine;
  aligned_buffer state{sizeof(tonemapping_state)};
  std::vector<uint8_t> scratch;
  std::vector<uint16_t> peer_scratch;
  aligned_buffer sigma_table{65536 * sizeof(float)};
  float* sigma() const { return reinterpret_cast<float*>(sigma_table.data); }
  plain_tone_loops loops = plain_tone_loops_at[0];
  const plain_tone_loops* chosen = &plain_tone_loops_at[0];
  tonemapping_fn filter = nullptr;
  bool even_lines_green = false;

  tonemapping_state* curve() { return reinterpret_cast<tonemapping_state*>(state.data); }
  void restore(const frame& f) { std::memcpy(f.memory.data, pristine.data(), pristine.size()); }
  void restore(const frame& f, line_range r) {
    const size_t pitch = size_t(f.record.pitch);
    std::memcpy(f.line(r.begin), pristine.data() + r.begin * pitch, (r.end - r.begin) * pitch);
  }
  plain_tone_image peer_lines(line_range r) const {
    const image_buffer& b = peer_image->record;
    return {b.data + ptrdiff_t(r.begin) * b.pitch, b.width, r.end - r.begin, b.pitch};
  }
};

std::shared_ptr<tone_frames> make_tone_frames(const char* code, int w, int h,
                                              frame_content content) {
  auto f = std::make_shared<tone_frames>();
  fill_plain_sigma_table(f->sigma(), tone_params);
  f->image = make_frame(code, w, h, 2);
  f->peer_image = make_frame(code, w, h, 2);
  if (content == frame_content::noise)
    fill_random(f->image->memory.data, f->image->memory.size, 7);
  else
    fill_camera_scene16(f->image->memory.data, w, h, fourcc_of(code) != fourcc_of("Y16 "));
  f->pristine.assign(f->image->memory.data, f->image->memory.data + f->image->memory.size);
  f->restore(*f->peer_image);
  // Cached fields that match no parameters: the first call builds the curve.
  tonemapping_state* s = f->curve();
  s->cached_intensity = s->cached_global_mix = s->cached_global_level = s->cached_contrast =
      std::numeric_limits<float>::quiet_NaN();
  f->scratch.resize(size_t(256) * w);
  f->peer_scratch.resize(size_t(w));
  f->filter = reinterpret_cast<tonemapping_fn>(
      library_in_place_filter(TAVRIX_FAMILY_TONEMAPPING, f->image->record));
  const uint32_t c = f->image->record.fourcc;
  f->even_lines_green = c == fourcc_of("GB16") || c == fourcc_of("BA16");
  return f;
}

// The pixels come from img, the state and scratch from f; the two may belong to different frames,
// as in tone_scaling.
void library_tone(tone_frames& f, image_buffer img) {
  f.filter(&img, &tone_params, f.curve(), f.scratch.data(), f.scratch.size());
}

void plain_tone(tone_frames& f, line_range r, bool mono) {
  const float gain = tone_params.output_gain * 65535.0f;
  const float offset = tone_params.output_offset * 65535.0f;
  if (mono)
    f.loops.mono(f.peer_lines(r), f.sigma(), gain, offset);
  else
    f.loops.bayer(f.peer_lines(r), f.even_lines_green, f.sigma(), gain, offset,
                  f.peer_scratch.data());
}

// The peer's loops at the code placement that is fastest on these frames
// (the best of three calls each), then its frame as it was.
void choose_fastest_loops(tone_frames& f, bool mono) {
  const line_range all = {0, f.peer_image->record.height};
  double best = 0;
  for (const plain_tone_loops& loops : plain_tone_loops_at) {
    f.loops = loops;
    for (int i = 0; i < 3; ++i) {
      f.restore(*f.peer_image);
      const auto t0 = std::chrono::steady_clock::now();
      plain_tone(f, all, mono);
      const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (best == 0 || dt < best) {
        best = dt;
        f.chosen = &loops;
      }
    }
  }
  f.loops = *f.chosen;
  f.restore(*f.peer_image);
}

// `rows`, when given, is the filter on other rows than those the getter
// hands out (the AVX-512 rows of the portable module).
duel tone_duel(const char* code, frame_content content, int w, int h,
               tonemapping_fn rows = nullptr) {
  const auto f = make_tone_frames(code, w, h, content);
  if (!f->filter) return skipped<duel>("getter refused the image");
  if (rows) f->filter = rows;
  const bool mono = f->image->record.fourcc == fourcc_of("Y16 ");
  duel d;
  d.library = [f] { library_tone(*f, f->image->record); };
  d.peer = [f, mono] { plain_tone(*f, {0, f->image->record.height}, mono); };
  d.reset_library = [f] { f->restore(*f->image); };
  d.reset_peer = [f] { f->restore(*f->peer_image); };
  d.library();
  if (std::memcmp(f->image->memory.data, f->pristine.data(), f->pristine.size()) == 0)
    d.label = "placeholder";
  choose_fastest_loops(*f, mono);
  return d;
}

// Monochrome strips are images of their own: the mapping is per pixel. One
// state record per thread, since calls that share one must be serialised.
scaling tone_scaling(int w, int h) {
  const auto f = make_tone_frames("Y16 ", w, h, frame_content::scene);
  if (!f->filter) return skipped<scaling>("getter refused the image");
  auto per_thread = std::make_shared<std::vector<std::shared_ptr<tone_frames>>>();
  for (int i = 0; i < 4; ++i)
    per_thread->push_back(make_tone_frames("Y16 ", w, 2, frame_content::noise));
  scaling s;
  s.library = [f, per_thread](int i, int n) {
    const line_range r = strip_lines(f->image->record.height, i, n);
    library_tone(*(*per_thread)[i], sub_image(f->image->record, r));
  };
  s.peer_strip = [f](int i, int n) { plain_tone(*f, strip_lines(f->image->record.height, i, n), true); };
  s.reset_library = [f](int i, int n) {
    f->restore(*f->image, strip_lines(f->image->record.height, i, n));
  };
  s.reset_peer = [f](int i, int n) {
    f->restore(*f->peer_image, strip_lines(f->image->record.height, i, n));
  };
  s.library(0, 1);
  if (std::memcmp(f->image->memory.data, f->pristine.data(), f->pristine.size()) == 0)
    s.label = "placeholder";
  choose_fastest_loops(*f, true);
  s.error = check_strips(s.library, *f->image, [f](uint8_t) { f->restore(*f->image); });
  return s;
}

const bool registered = [] {
  register_duel("tone/y16_vs_plain_lookup_divide", {2, 2}, [](int w, int h) {
    return tone_duel("Y16 ", frame_content::scene, w, h);
  });
  register_duel("tone/rg16_vs_plain_lookup_divide_bayer", {2, 2}, [](int w, int h) {
    return tone_duel("RG16", frame_content::scene, w, h);
  });
  // Noise: every lookup lands anywhere in the 256 KB curve.
  register_duel("tone/y16_noise_vs_plain_lookup_divide", {2, 2}, [](int w, int h) {
    return tone_duel("Y16 ", frame_content::noise, w, h);
  });
  register_duel("tone/rg16_noise_vs_plain_lookup_divide_bayer", {2, 2}, [](int w, int h) {
    return tone_duel("RG16", frame_content::noise, w, h);
  });
  if (runs_avx512_rows()) {
    const auto rows = reinterpret_cast<tonemapping_fn>(&tonemapping_filter_512);
    register_duel("tone/y16_avx512_vs_plain_lookup_divide", {2, 2}, [rows](int w, int h) {
      return tone_duel("Y16 ", frame_content::scene, w, h, rows);
    });
    register_duel("tone/rg16_avx512_vs_plain_lookup_divide_bayer", {2, 2}, [rows](int w, int h) {
      return tone_duel("RG16", frame_content::scene, w, h, rows);
    });
    register_duel("tone/y16_noise_avx512_vs_plain_lookup_divide", {2, 2}, [rows](int w, int h) {
      return tone_duel("Y16 ", frame_content::noise, w, h, rows);
    });
    register_duel("tone/rg16_noise_avx512_vs_plain_lookup_divide_bayer", {2, 2},
                  [rows](int w, int h) {
                    return tone_duel("RG16", frame_content::noise, w, h, rows);
                  });
  }
  register_scaling("strips/tone_y16_vs_plain_lookup_divide", {2, 2}, tone_scaling);
  return true;
}();

}  // namespace
}  // namespace tavrix::bench::peers
