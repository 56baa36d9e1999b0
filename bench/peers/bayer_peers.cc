// SPDX-License-Identifier: MIT
// Bayer mosaics to colour: the edge demosaic and the matrix filters against
// OpenCV's demosaics (bilinear, edge-aware, VNG) on the same "RGGB" / "RG16"
// frames. OpenCV's "BayerBG" codes are its names for the RGGB arrangement;
// a flat-colour mosaic confirms that before any timing.
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <memory>
#include <vector>

#include "edge_demosaic/edge_demosaic_filter.h"
#include "matrix_transform/matrix_transform_filter.h"
#include "peers/peer_support.h"
#include "support/bench_frames.h"

namespace tavrix::bench::peers {
namespace {

struct format {
  const char* code;
  int bytes_per_sample, planes;
};
constexpr format rggb8 = {"RGGB", 1, 1}, rg16 = {"RG16", 2, 1};
constexpr format rgb3 = {"RGB3", 3, 1}, rgb4 = {"RGB4", 4, 1}, rgb6 = {"RGB6", 8, 1};
constexpr format yugp = {"YUGp", 2, 3}, yu8p = {"YU8p", 1, 3};

// An OpenCV conversion from a one-channel mosaic: its code and output type.
struct opencv_demosaic {
  int code, out_type;
};
constexpr opencv_demosaic cv_bilinear_bgra = {cv::COLOR_BayerRGGB2BGRA, CV_8UC4};
constexpr opencv_demosaic cv_bilinear_bgr = {cv::COLOR_BayerRGGB2BGR, CV_8UC3};
constexpr opencv_demosaic cv_edge_aware_bgr = {cv::COLOR_BayerRGGB2BGR_EA, CV_8UC3};
constexpr opencv_demosaic cv_vng_bgr = {cv::COLOR_BayerRGGB2BGR_VNG, CV_8UC3};
constexpr opencv_demosaic cv_bilinear16_bgra = {cv::COLOR_BayerRGGB2BGRA, CV_16UC4};
constexpr opencv_demosaic cv_bilinear16_bgr = {cv::COLOR_BayerRGGB2BGR, CV_16UC3};

cv::Mat mat_of(const frame& f, int type) {
  return cv::Mat(f.record.height, f.record.width, type, f.record.data, size_t(f.record.pitch));
}

// RGGB: even lines red, green; odd lines green, blue.
void fill_flat_mosaic(const frame& f, bool wide, int red, int green, int blue) {
  for (int y = 0; y < f.record.height; ++y)
    for (int x = 0; x < f.record.width; ++x) {
      const int v = y % 2 == 0 ? (x % 2 == 0 ? red : green) : (x % 2 == 0 ? green : blue);
      if (wide)
        reinterpret_cast<uint16_t*>(f.line(y))[x] = uint16_t(v);
      else
        f.line(y)[x] = uint8_t(v);
    }
}

// Empty when OpenCV turns a flat three-colour mosaic back into that colour
// in place (into the Mat it was given, not a new allocation).
std::string check_opencv_colours(const format& src_format, const opencv_demosaic& peer) {
  const bool wide = src_format.bytes_per_sample == 2;
  const int scale = wide ? 256 : 1, w = 64, h = 64;
  const frame_ptr src = make_frame(src_format.code, w, h, src_format.bytes_per_sample);
  const int channels = CV_MAT_CN(peer.out_type);
  const frame_ptr out = make_frame("RGB4", w, h, channels * (wide ? 2 : 1));
  fill_flat_mosaic(*src, wide, 200 * scale, 100 * scale, 50 * scale);
  cv::Mat dst = mat_of(*out, peer.out_type);
  cv::cvtColor(mat_of(*src, wide ? CV_16UC1 : CV_8UC1), dst, peer.code);
  if (dst.data != out->record.data) return "OpenCV reallocated its destination";
  const int x = w / 2, y = h / 2, want[3] = {50 * scale, 100 * scale, 200 * scale};
  for (int c = 0; c < 3; ++c) {
    const int got = wide ? dst.ptr<uint16_t>(y)[x * channels + c] : dst.ptr<uint8_t>(y)[x * channels + c];
    if (got != want[c]) return "OpenCV's Bayer code does not read the frame as RGGB";
  }
  return {};
}

color_transform_params neutral_params() {
  color_transform_params p{};
  const int16_t identity[9] = {64, 0, 0, 0, 64, 0, 0, 0, 64};
  std::copy(identity, identity + 9, p.matrix);
  p.saturation = 1;
  return p;
}


// Each contender has frames of its own (the peer's source a copy of the
// library's), so that neither finds the other's lines in the cache.
struct bayer_frames {
  frame_ptr src, dst, peer_src, peer_dst;
  transform_by_edge_fn filter = nullptr;
  color_transform_params params;
  cv::Mat peer_src_mat, peer_dst_mat;
};

bayer_frames make_bayer_frames(const char* family, format in, format out, opencv_demosaic peer,
                               color_transform_params params, int w, int h) {
  bayer_frames f;
  f.src = make_frame(in.code, w, h, in.bytes_per_sample);
  f.dst = make_frame(out.code, w, h, out.bytes_per_sample, out.planes);
  const int peer_bytes = int(CV_ELEM_SIZE(peer.out_type));
  f.peer_dst = make_frame("RGB4", w, h, peer_bytes);
  fill_random(f.src->memory.data, f.src->memory.size, 16);
  f.peer_src = make_frame(in.code, w, h, in.bytes_per_sample);
  std::memcpy(f.peer_src->memory.data, f.src->memory.data, f.src->memory.size);
  f.filter = reinterpret_cast<transform_by_edge_fn>(library_filter(family, f.dst->record, f.src->record));
  f.params = params;
  f.peer_src_mat = mat_of(*f.peer_src, in.bytes_per_sample == 2 ? CV_16UC1 : CV_8UC1);
  f.peer_dst_mat = mat_of(*f.peer_dst, peer.out_type);
  return f;
}

struct bayer_case {
  const char* name;
  const char* family;
  format in, out;
  opencv_demosaic peer;
  color_transform_params params;
  traffic t;
};

// `rows`, when given, is the filter on other rows than those the getter
// hands out (the AVX-512 rows of the portable module).
duel bayer_duel(const bayer_case& c, int w, int h, transform_by_edge_fn rows = nullptr) {
  if (std::string e = check_opencv_colours(c.in, c.peer); !e.empty()) return skipped<duel>(e);
  auto f = std::make_shared<bayer_frames>(
      make_bayer_frames(c.family, c.in, c.out, c.peer, c.params, w, h));
  if (!f->filter) return skipped<duel>("getter refused the pair");
  if (rows) f->filter = rows;
  duel d;
  d.library = [f] { f->filter(&f->dst->record, &f->src->record, &f->params); };
  d.peer = [f, code = c.peer.code] { cv::cvtColor(f->peer_src_mat, f->peer_dst_mat, code); };
  if (!writes_output(d.library, *f->dst)) d.label = "placeholder";
  return d;
}

// Strips of even height: each keeps the picture's phase and reads its
// neighbours' lines through the continuation flags.
scaling bayer_scaling(const bayer_case& c, int w, int h) {
  if (std::string e = check_opencv_colours(c.in, c.peer); !e.empty()) return skipped<scaling>(e);
  auto f = std::make_shared<bayer_frames>(
      make_bayer_frames(c.family, c.in, c.out, c.peer, c.params, w, h));
  if (!f->filter) return skipped<scaling>("getter refused the pair");
  scaling s;
  s.library = [f](int i, int n) {
    const line_range r = strip_lines(f->src->record.height, i, n);
    image_buffer dst = sub_image(f->dst->record, r), src = source_strip(f->src->record, r);
    f->filter(&dst, &src, &f->params);
  };
  s.peer_frame = [f, code = c.peer.code] { cv::cvtColor(f->peer_src_mat, f->peer_dst_mat, code); };
  if (!writes_output([&] { s.library(0, 1); }, *f->dst)) s.label = "placeholder";
  s.error = check_strips(s.library, *f->dst);
  return s;
}

const color_transform_params neutral = neutral_params();
const color_transform_params camera = camera_color_params();
const color_transform_params smooth_camera = [] {
  color_transform_params p = camera_color_params();
  p.smooth_green = 1;
  return p;
}();

constexpr const char* edge = TAVRIX_FAMILY_TRANSFORM_BY_EDGE;
constexpr const char* matrix = TAVRIX_FAMILY_TRANSFORM_BY_MATRIX;

// Traffic: bytes read and written per pixel by the library's filter.
const bayer_case duels[] = {
    {"edge/rgb4_vs_cv_bilinear_bgra", edge, rggb8, rgb4, cv_bilinear_bgra, neutral, {1, 4}},
    {"edge/rgb3_vs_cv_bilinear_bgr", edge, rggb8, rgb3, cv_bilinear_bgr, neutral, {1, 3}},
    {"edge/rgb3_vs_cv_edge_aware_bgr", edge, rggb8, rgb3, cv_edge_aware_bgr, neutral, {1, 3}},
    {"edge/rgb3_vs_cv_vng_bgr", edge, rggb8, rgb3, cv_vng_bgr, neutral, {1, 3}},
    {"edge/rgb4_matrix_smooth_vs_cv_bilinear_bgra", edge, rggb8, rgb4, cv_bilinear_bgra,
     smooth_camera, {1, 4}},
    {"matrix8/rgb4_vs_cv_bilinear_bgra", matrix, rggb8, rgb4, cv_bilinear_bgra, camera, {1, 4}},
    {"matrix8/rgb3_vs_cv_bilinear_bgr", matrix, rggb8, rgb3, cv_bilinear_bgr, camera, {1, 3}},
    {"matrix16/rgb6_vs_cv_bilinear16_bgra", matrix, rg16, rgb6, cv_bilinear16_bgra, camera,
     {2, 8}},
    {"matrix16/yugp_vs_cv_bilinear16_bgr", matrix, rg16, yugp, cv_bilinear16_bgr, camera, {2, 6}},
};

// "YU8p" from the 8-bit matrix filter against the OpenCV pipeline a user
// would write for the same work, with no step more than it needs: bilinear
// demosaic to BGR, one cv::transform whose 3 x 4 matrix is the colour
// matrix followed by the conversion to YUV with its offsets (both are
// linear, so one product serves), and a split into three planes. The
// intermediate pictures are allocated once, outside the timed calls.
struct yuv_pipeline {
  std::shared_ptr<bayer_frames> f;
  frame_ptr planes;
  cv::Mat bgr, yuv, colour_to_yuv;
  std::vector<cv::Mat> out;
  void run() {
    cv::cvtColor(f->peer_src_mat, bgr, cv::COLOR_BayerRGGB2BGR);
    cv::transform(bgr, yuv, colour_to_yuv);
    cv::split(yuv, out);
  }
};

// The camera setting's matrix (in 64ths, red, green, blue rows and
// columns, as the filter reads it) then OpenCV's BGR to YUV (Y = 0.299 R +
// 0.587 G + 0.114 B, U = 0.492 (B - Y) + 128, V = 0.877 (R - Y) + 128), as
// one 3 x 4 matrix on BGR pixels.
cv::Mat colour_then_yuv(const int16_t (&matrix)[9]) {
  const double yuv[3][4] = {{0.299, 0.587, 0.114, 0},
                            {-0.492 * 0.299, -0.492 * 0.587, 0.492 * (1 - 0.114), 128},
                            {0.877 * (1 - 0.299), -0.877 * 0.587, -0.877 * 0.114, 128}};
  cv::Mat m(3, 4, CV_32F);
  for (int r = 0; r < 3; ++r) {
    for (int bgr = 0; bgr < 3; ++bgr) {
      const int camera = 2 - bgr;  // column of the colour matrix
      double w = 0;
      for (int k = 0; k < 3; ++k) w += yuv[r][k] * matrix[3 * k + camera] / 64.0;
      m.at<float>(r, bgr) = float(w);
    }
    m.at<float>(r, 3) = float(yuv[r][3]);
  }
  return m;
}

duel yu8p_pipeline_duel(int w, int h, transform_by_edge_fn rows = nullptr) {
  if (std::string e = check_opencv_colours(rggb8, cv_bilinear_bgr); !e.empty())
    return skipped<duel>(e);
  auto p = std::make_shared<yuv_pipeline>();
  p->f = std::make_shared<bayer_frames>(
      make_bayer_frames(matrix, rggb8, yu8p, cv_bilinear_bgr, camera, w, h));
  if (!p->f->filter) return skipped<duel>("getter refused the pair");
  if (rows) p->f->filter = rows;
  p->bgr.create(h, w, CV_8UC3);
  p->yuv.create(h, w, CV_8UC3);
  p->colour_to_yuv = colour_then_yuv(p->f->params.matrix);
  p->planes = make_frame("YU8p", w, h, 1, 3);
  for (int k = 0; k < 3; ++k)
    p->out.emplace_back(h, w, CV_8UC1, p->planes->line(0, k), size_t(p->planes->record.pitch));
  duel d;
  d.library = [p] { p->f->filter(&p->f->dst->record, &p->f->src->record, &p->f->params); };
  d.peer = [p] { p->run(); };
  d.peer();
  if (p->out[0].data != p->planes->line(0, 0)) d.error = "cv::split reallocated its planes";
  if (!writes_output(d.library, *p->f->dst)) d.label = "placeholder";
  return d;
}

const bayer_case strip_cases[] = {
    {"strips/edge_rgb3_vs_cv_edge_aware_bgr", edge, rggb8, rgb3, cv_edge_aware_bgr, neutral,
     {1, 3}},
    {"strips/edge_rgb4_vs_cv_bilinear_bgra", edge, rggb8, rgb4, cv_bilinear_bgra, neutral,
     {1, 4}},
    {"strips/matrix8_rgb4_vs_cv_bilinear_bgra", matrix, rggb8, rgb4, cv_bilinear_bgra, camera,
     {1, 4}},
    {"strips/matrix16_rgb6_vs_cv_bilinear16_bgra", matrix, rg16, rgb6, cv_bilinear16_bgra,
     camera, {2, 8}},
};

// The edge demosaic and the matrix filters on the portable module's
// AVX-512 rows, beside the AVX2 module's rows above, where the processor
// has AVX-512 F, BW, DQ, VL.
const bayer_case avx512_duels[] = {
    {"edge/rgb4_avx512_vs_cv_bilinear_bgra", edge, rggb8, rgb4, cv_bilinear_bgra, neutral, {1, 4}},
    {"edge/rgb3_avx512_vs_cv_bilinear_bgr", edge, rggb8, rgb3, cv_bilinear_bgr, neutral, {1, 3}},
    {"edge/rgb3_avx512_vs_cv_edge_aware_bgr", edge, rggb8, rgb3, cv_edge_aware_bgr, neutral,
     {1, 3}},
    {"edge/rgb4_matrix_smooth_avx512_vs_cv_bilinear_bgra", edge, rggb8, rgb4, cv_bilinear_bgra,
     smooth_camera, {1, 4}},
    {"matrix8/rgb4_avx512_vs_cv_bilinear_bgra", matrix, rggb8, rgb4, cv_bilinear_bgra, camera,
     {1, 4}},
    {"matrix8/rgb3_avx512_vs_cv_bilinear_bgr", matrix, rggb8, rgb3, cv_bilinear_bgr, camera,
     {1, 3}},
    {"matrix16/rgb6_avx512_vs_cv_bilinear16_bgra", matrix, rg16, rgb6, cv_bilinear16_bgra, camera,
     {2, 8}},
    {"matrix16/yugp_avx512_vs_cv_bilinear16_bgr", matrix, rg16, yugp, cv_bilinear16_bgr, camera,
     {2, 6}},
};

transform_by_edge_fn avx512_rows(const bayer_case& c) {
  if (c.family == edge) return &transform_by_edge_512;
  return reinterpret_cast<transform_by_edge_fn>(c.in.bytes_per_sample == 2 ? &matrix_filter_16_512
                                                                           : &matrix_filter_8_512);
}

const bool registered = [] {
  for (const bayer_case& c : duels)
    register_duel(c.name, c.t, [&c](int w, int h) { return bayer_duel(c, w, h); });
  register_duel("matrix8/yu8p_vs_cv_bilinear_transform_split", {1, 3},
                [](int w, int h) { return yu8p_pipeline_duel(w, h); });
  if (runs_avx512_rows()) {
    for (const bayer_case& c : avx512_duels)
      register_duel(c.name, c.t, [&c](int w, int h) { return bayer_duel(c, w, h, avx512_rows(c)); });
    register_duel("matrix8/yu8p_avx512_vs_cv_bilinear_transform_split", {1, 3}, [](int w, int h) {
      return yu8p_pipeline_duel(w, h, reinterpret_cast<transform_by_edge_fn>(&matrix_filter_8_512));
    });
  }
  for (const bayer_case& c : strip_cases)
    register_scaling(c.name, c.t, [&c](int w, int h) { return bayer_scaling(c, w, h); });
  return true;
}();

}  // namespace
}  // namespace tavrix::bench::peers
