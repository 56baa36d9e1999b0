// SPDX-License-Identifier: MIT
// The gradient demosaic against OpenCV's demosaics that look at gradients
// (VNG, 8-bit only, and edge-aware) on the same "RGGB" / "RG16" frames, on
// the rows the getter hands out and on the portable module's AVX-512 rows
// where the processor has AVX-512 F, BW, DQ, VL. OpenCV does less: no
// colour matrix, no perceptual space, no weighting of the colour
// differences; the figures say what the quality costs beside them.
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <memory>
#include <string>

#include "gradient_demosaic/gradient_demosaic_filter.h"
#include "peers/peer_support.h"
#include "support/bench_frames.h"

namespace tavrix::bench::peers {
namespace {

struct peer_code {
  int code, out_type;
};
constexpr peer_code cv_vng_bgr = {cv::COLOR_BayerRGGB2BGR_VNG, CV_8UC3};
constexpr peer_code cv_edge_aware_bgr = {cv::COLOR_BayerRGGB2BGR_EA, CV_8UC3};
constexpr peer_code cv_edge_aware16_bgr = {cv::COLOR_BayerRGGB2BGR_EA, CV_16UC3};

struct gradient_case {
  const char* name;
  const char* in;  // "RGGB" or "RG16" (12 significant bits)
  const char* out;
  int out_bytes;  // per pixel
  bool perceptual, matrix;
  peer_code peer;
  traffic t;
};

cv::Mat mat_of(const frame& f, int type) {
  return cv::Mat(f.record.height, f.record.width, type, f.record.data, size_t(f.record.pitch));
}

// Empty when OpenCV turns a flat RGGB mosaic (red 200, green 100, blue 50,
// scaled for 16 bits) back into that colour, in the Mat it was given.
std::string check_peer(const peer_code& peer, bool wide) {
  const int w = 64, h = 64, scale = wide ? 16 : 1;
  const frame_ptr src = make_frame(wide ? "RG16" : "RGGB", w, h, wide ? 2 : 1);
  const frame_ptr out = make_frame("RGB4", w, h, wide ? 6 : 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = scale * (y % 2 == 0 ? (x % 2 == 0 ? 200 : 100) : (x % 2 == 0 ? 100 : 50));
      if (wide)
        reinterpret_cast<uint16_t*>(src->line(y))[x] = uint16_t(v);
      else
        src->line(y)[x] = uint8_t(v);
    }
  cv::Mat dst = mat_of(*out, peer.out_type);
  cv::cvtColor(mat_of(*src, wide ? CV_16UC1 : CV_8UC1), dst, peer.code);
  if (dst.data != out->record.data) return "OpenCV reallocated its destination";
  const int want[3] = {50 * scale, 100 * scale, 200 * scale};
  for (int c = 0; c < 3; ++c) {
    const int got = wide ? dst.ptr<uint16_t>(h / 2)[3 * (w / 2) + c] : dst.ptr<uint8_t>(h / 2)[3 * (w / 2) + c];
    if (got != want[c]) return "OpenCV's Bayer code does not read the frame as RGGB";
  }
  return {};
}

// Each contender has frames of its own (the peer's source a copy of the
// library's), so that neither finds the other's lines in the cache.
struct gradient_frames {
  frame_ptr src, dst, peer_src, peer_dst;
  transform_by_gradient_fn filter = nullptr;
  demosaic_params params{};
  cv::Mat peer_src_mat, peer_dst_mat;
};

// `rows`, when given, is the filter on other rows than those the getter
// hands out.
duel gradient_duel(const gradient_case& c, int w, int h, transform_by_gradient_fn rows = nullptr) {
  const bool wide = std::strcmp(c.in, "RG16") == 0;
  if (std::string e = check_peer(c.peer, wide); !e.empty()) return skipped<duel>(e);
  auto f = std::make_shared<gradient_frames>();
  f->src = make_frame(c.in, w, h, wide ? 2 : 1);
  const bool planar = std::strcmp(c.out, "YUGp") == 0;
  f->dst = make_frame(c.out, w, h, c.out_bytes, planar ? 3 : 1);
  if (wide) {
    fill_camera_scene16(f->src->memory.data, w, h, true);
    auto* s = reinterpret_cast<uint16_t*>(f->src->memory.data);
    for (size_t i = 0; i < f->src->memory.size / 2; ++i) s[i] = uint16_t(s[i] >> 4);  // 12 bits
  } else {
    fill_random(f->src->memory.data, f->src->memory.size, 16);
  }
  f->peer_src = make_frame(c.in, w, h, wide ? 2 : 1);
  std::memcpy(f->peer_src->memory.data, f->src->memory.data, f->src->memory.size);
  f->peer_dst = make_frame("RGB4", w, h, int(CV_ELEM_SIZE(c.peer.out_type)));
  f->filter = reinterpret_cast<transform_by_gradient_fn>(
      library_filter(TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT, f->dst->record, f->src->record));
  if (!f->filter) return skipped<duel>("getter refused the pair");
  if (rows) f->filter = rows;
  const float m[9] = {1.62f, -0.45f, -0.17f, -0.21f, 1.38f, -0.17f, 0.02f, -0.55f, 1.53f};
  std::memcpy(f->params.matrix, m, sizeof m);
  f->params.apply_matrix = c.matrix;
  f->params.perceptual = c.perceptual;
  f->params.significant_bits = wide ? 12 : 0;
  f->peer_src_mat = mat_of(*f->peer_src, wide ? CV_16UC1 : CV_8UC1);
  f->peer_dst_mat = mat_of(*f->peer_dst, c.peer.out_type);
  duel d;
  d.library = [f] { f->filter(&f->dst->record, &f->src->record, &f->params); };
  d.peer = [f, code = c.peer.code] { cv::cvtColor(f->peer_src_mat, f->peer_dst_mat, code); };
  if (!writes_output(d.library, *f->dst)) d.label = "placeholder";
  return d;
}

// Traffic: bytes read and written per pixel by the library's filter.
const gradient_case duels[] = {
    {"rggb_rgb3_vs_cv_vng_bgr", "RGGB", "RGB3", 3, false, false, cv_vng_bgr, {1, 3}},
    {"rggb_rgb3_vs_cv_edge_aware_bgr", "RGGB", "RGB3", 3, false, false, cv_edge_aware_bgr, {1, 3}},
    {"rg16_rgb6_perceptual_vs_cv_edge_aware16_bgr", "RG16", "RGB6", 8, true, true,
     cv_edge_aware16_bgr, {2, 8}},
};

const bool registered = [] {
  for (const gradient_case& c : duels)
    register_duel(std::string("gradient/") + c.name, c.t,
                  [&c](int w, int h) { return gradient_duel(c, w, h); });
  if (runs_avx512_rows())
    for (const gradient_case& c : duels) {
      std::string name = c.name;
      name.insert(name.find("_vs_"), "_avx512");
      register_duel("gradient/" + name, c.t,
                    [&c](int w, int h) { return gradient_duel(c, w, h, &transform_by_gradient_512); });
    }
  return true;
}();

}  // namespace
}  // namespace tavrix::bench::peers
