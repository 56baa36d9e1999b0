// SPDX-License-Identifier: MIT
// Edge demosaic of an "RGGB" frame, one thread: into "RGB4" through the
// streaming kernels (1 byte read, 4 written per pixel), into "RGB3" (1 + 3),
// and into "RGB4" with the colour matrix and green smoothing on; each on
// the AVX2 rows and, where the processor runs them, on the AVX-512 rows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "edge_demosaic/edge_demosaic_filter.h"
#include "image/image.h"
#include "support/bench_support.h"

// The per-pixel model, compiled into this program for the one check of
// every case before it is timed.
#include "reference/edge_demosaic_ref.h"

namespace tavrix::bench {
namespace {

using edge_filter = void (*)(image_buffer*, const image_buffer*, const color_transform_params*);

struct edge_case {
  uint32_t dst_code;
  int dst_offset;  // bytes from a 64-byte boundary: 0 streams, 4 does not
  bool matrix, smooth;
  edge_filter filter = &transform_by_edge;
};

struct edge_frames {
  aligned_buffer src, dst;
  image_buffer src_rec{}, dst_rec{};
  color_transform_params params{};
  edge_frames(size_t src_bytes, size_t dst_bytes) : src(src_bytes), dst(dst_bytes) {}
};

void check_against_model(const edge_frames& f) {
  const size_t bytes = size_t(f.dst_rec.pitch) * size_t(f.dst_rec.height);
  std::vector<uint8_t> want(bytes + 64);
  image_buffer want_rec = f.dst_rec;
  want_rec.data = want.data();
  ref::ref_transform_by_edge(&want_rec, &f.src_rec, &f.params);
  if (std::memcmp(want.data(), f.dst_rec.data, bytes) != 0) {
    std::fprintf(stderr, "edge demosaic bench: output differs from the model\n");
    std::abort();
  }
}

frame_call make_edge_call(const edge_case& c, int w, int h) {
  const int bpp = c.dst_code == fourcc("RGB4") ? 4 : 3;
  const int dst_pitch = w * bpp;
  auto f = std::make_shared<edge_frames>(size_t(w) * h, size_t(dst_pitch) * h + 64);
  fill_random(f->src.data, f->src.size, 7);
  f->src_rec = {fourcc("RGGB"), w, h, w, {}, f->src.data, 0, 0};
  f->dst_rec = {c.dst_code, w, h, dst_pitch, {}, f->dst.data + c.dst_offset, 0, image_flag_top_down};
  const int16_t rows[9] = {96, -16, -16, -16, 96, -16, -16, -16, 96};
  std::memcpy(f->params.matrix, rows, sizeof rows);
  f->params.apply_matrix = c.matrix;
  f->params.smooth_green = c.smooth;

  image_buffer d = f->dst_rec;
  c.filter(&d, &f->src_rec, &f->params);
  check_against_model(*f);
  return [f, filter = c.filter] {
    image_buffer dst = f->dst_rec;
    filter(&dst, &f->src_rec, &f->params);
  };
}

void register_edge(const char* name, traffic t, edge_case c) {
  register_case(name, t, [c](int w, int h) { return make_edge_call(c, w, h); });
}

struct named_case {
  const char* name;
  traffic t;
  edge_case c;
};

const bool registered = [] {
  const named_case cases[] = {
      {"edge_rgb4_aligned", {1, 4}, {fourcc("RGB4"), 0, false, false}},
      {"edge_rgb4_unaligned", {1, 4}, {fourcc("RGB4"), 4, false, false}},
      {"edge_rgb3", {1, 3}, {fourcc("RGB3"), 0, false, false}},
      {"edge_rgb4_aligned_matrix_smooth", {1, 4}, {fourcc("RGB4"), 0, true, true}},
      {"edge_rgb3_matrix_smooth", {1, 3}, {fourcc("RGB3"), 0, true, true}},
  };
  for (const named_case& n : cases) register_edge(n.name, n.t, n.c);
  if (runs_avx512_rows())
    for (named_case n : cases) {
      n.c.filter = &transform_by_edge_512;
      register_edge((std::string(n.name) + "_avx512").c_str(), n.t, n.c);
    }
  return true;
}();

}  // namespace
}  // namespace tavrix::bench
