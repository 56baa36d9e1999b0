// SPDX-License-Identifier: MIT
// 16-bit sharpness and denoise against OpenCV's 5x5 box filter alone on the
// same frame (the filter's denoise step needs that mean and more).
#include <opencv2/imgproc.hpp>

#include <cstring>

#include "peers/peer_support.h"
#include "sharpness_denoise/sharpness_denoise_filter.h"

namespace tavrix::bench::peers {
namespace {

struct levels {
  int32_t sharpness, denoise;
};

// Each contender has frames of its own (the peer's source a copy of the
// library's), so that neither finds the other's lines in the cache.
struct sharpness_frames {
  frame_ptr src, dst, peer_src, peer_dst;
  sharpness_denoise_fn filter = nullptr;
  levels l;
};

// `rows`: the filter on these rows instead of the one the getter hands out.
std::shared_ptr<sharpness_frames> make_sharpness_frames(const char* code, int planes, levels l,
                                                        int w, int h,
                                                        sharpness_denoise_fn rows = nullptr) {
  auto f = std::make_shared<sharpness_frames>();
  f->src = make_frame(code, w, h, 2, planes);
  f->dst = make_frame(code, w, h, 2, planes);
  f->peer_dst = make_frame(code, w, h, 2, planes);
  fill_random(f->src->memory.data, f->src->memory.size, 32);
  f->peer_src = make_frame(code, w, h, 2, planes);
  std::memcpy(f->peer_src->memory.data, f->src->memory.data, f->src->memory.size);
  f->filter = rows ? rows
                   : reinterpret_cast<sharpness_denoise_fn>(library_filter(
                         TAVRIX_FAMILY_SHARPNESS_DENOISE, f->dst->record, f->src->record));
  f->l = l;
  return f;
}

cv::Mat plane_mat(const frame& f, int plane) {
  return cv::Mat(f.record.height, f.record.width, CV_16UC1, f.line(0, plane),
                 size_t(f.record.pitch));
}

// cv::blur is the normalised box filter; its border (reflect-101) and
// rounding differ from the filter's, its work does not.
void box_planes(const frame& src, const frame& dst) {
  for (int k = 0; k < src.planes; ++k) {
    cv::Mat out = plane_mat(dst, k);
    cv::blur(plane_mat(src, k), out, cv::Size(5, 5));
  }
}

duel sharpness_duel(const char* code, int planes, levels l, int w, int h,
                    sharpness_denoise_fn rows = nullptr) {
  const auto f = make_sharpness_frames(code, planes, l, w, h, rows);
  if (!f->filter) return skipped<duel>("getter refused the pair");
  duel d;
  d.library = [f] { f->filter(&f->dst->record, &f->src->record, f->l.sharpness, f->l.denoise); };
  d.peer = [f] { box_planes(*f->peer_src, *f->peer_dst); };
  if (!writes_output(d.library, *f->dst)) d.label = "placeholder";
  return d;
}

scaling sharpness_scaling(int w, int h) {
  const auto f = make_sharpness_frames("Y16 ", 1, {7, 10}, w, h);
  if (!f->filter) return skipped<scaling>("getter refused the pair");
  scaling s;
  s.library = [f](int i, int n) {
    const line_range r = strip_lines(f->src->record.height, i, n);
    image_buffer dst = sub_image(f->dst->record, r), src = source_strip(f->src->record, r);
    f->filter(&dst, &src, f->l.sharpness, f->l.denoise);
  };
  s.peer_frame = [f] { box_planes(*f->peer_src, *f->peer_dst); };
  if (!writes_output([&] { s.library(0, 1); }, *f->dst)) s.label = "placeholder";
  s.error = check_strips(s.library, *f->dst);
  return s;
}

struct sharpness_case {
  const char* name;
  const char* code;
  int planes;
  levels l;
};

const sharpness_case duels[] = {
    {"sharpness/y16_denoise_sharpen_vs_cv_box5x5", "Y16 ", 1, {7, 10}},
    {"sharpness/y16_denoise_vs_cv_box5x5", "Y16 ", 1, {0, 10}},
    {"sharpness/y16_sharpen_vs_cv_box5x5", "Y16 ", 1, {7, 0}},
    // Luma filtered and both chroma planes smoothed, against three boxes.
    {"sharpness/yugp_denoise_sharpen_vs_cv_box5x5_3planes", "YUGp", 3, {7, 10}},
};

// The same on the portable module's AVX-512 rows, beside the AVX2 module's
// rows above, where the processor has AVX-512 F, BW, DQ, VL.
const sharpness_case avx512_duels[] = {
    {"sharpness/y16_denoise_sharpen_avx512_vs_cv_box5x5", "Y16 ", 1, {7, 10}},
    {"sharpness/y16_denoise_avx512_vs_cv_box5x5", "Y16 ", 1, {0, 10}},
    {"sharpness/y16_sharpen_avx512_vs_cv_box5x5", "Y16 ", 1, {7, 0}},
    {"sharpness/yugp_denoise_sharpen_avx512_vs_cv_box5x5_3planes", "YUGp", 3, {7, 10}},
};

const bool registered = [] {
  for (const sharpness_case& c : duels)
    register_duel(c.name, {2.0 * c.planes, 2.0 * c.planes}, [&c](int w, int h) {
      return sharpness_duel(c.code, c.planes, c.l, w, h);
    });
  if (runs_avx512_rows())
    for (const sharpness_case& c : avx512_duels)
      register_duel(c.name, {2.0 * c.planes, 2.0 * c.planes}, [&c](int w, int h) {
        return sharpness_duel(c.code, c.planes, c.l, w, h, &sharpness_denoise_filter_512);
      });
  register_scaling("strips/sharpness_y16_denoise_sharpen_vs_cv_box5x5", {2, 2},
                   sharpness_scaling);
  return true;
}();

}  // namespace
}  // namespace tavrix::bench::peers
