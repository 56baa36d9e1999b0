// SPDX-License-Identifier: MIT
// Planar 8-bit YUV to packed BGR(A): yu8p_to_rgb4 / yu8p_to_rgb3 against
// libyuv's I444ToARGB / I444ToRGB24 ("ARGB" and "RGB24" are libyuv's names
// for the byte orders B, G, R, A and B, G, R, the same as "RGB4", "RGB3").
#include <libyuv/convert_argb.h>

#include <cstring>

#include "peers/peer_support.h"
#include "yuv_to_rgb/yuv_to_rgb_filter.h"

namespace tavrix::bench::peers {
namespace {

using libyuv_fn = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*,
                          int, int, int);

// Each contender has frames of its own (the peer's source a copy of the
// library's): shared frames let one side's streamed stores and the other's
// cached ones meet in the same lines.
struct yuv_frames {
  frame_ptr src, dst, peer_src, peer_dst;
  image_transform_fn filter = nullptr;
};

yuv_frames make_yuv_frames(const char* dst_code, int dst_bpp, int w, int h) {
  yuv_frames f{make_frame("YU8p", w, h, 1, 3), make_frame(dst_code, w, h, dst_bpp),
               make_frame("YU8p", w, h, 1, 3), make_frame(dst_code, w, h, dst_bpp)};
  fill_random(f.src->memory.data, f.src->memory.size, 8);
  std::memcpy(f.peer_src->memory.data, f.src->memory.data, f.src->memory.size);
  f.filter = reinterpret_cast<image_transform_fn>(
      library_filter(TAVRIX_FAMILY_IMAGE_TRANSFORM, f.dst->record, f.src->record));
  return f;
}

// The peer on lines r of its frames.
void libyuv_lines(libyuv_fn convert, const frame& src, const frame& dst, line_range r) {
  const int p = src.record.pitch;
  convert(src.line(r.begin, 0), p, src.line(r.begin, 1), p, src.line(r.begin, 2), p,
          dst.line(r.begin), dst.record.pitch, src.record.width, r.end - r.begin);
}

// `rows`, when given, is the filter on other rows than those the getter
// hands out (the AVX-512 rows of the portable module).
duel yuv_duel(const char* dst_code, int dst_bpp, libyuv_fn convert, int w, int h,
              image_transform_fn rows = nullptr) {
  yuv_frames f = make_yuv_frames(dst_code, dst_bpp, w, h);
  if (!f.filter) return skipped<duel>("getter refused the pair");
  if (rows) f.filter = rows;
  duel d;
  d.library = [f] { f.filter(&f.dst->record, &f.src->record); };
  d.peer = [f, convert] { libyuv_lines(convert, *f.peer_src, *f.peer_dst, {0, f.src->record.height}); };
  if (!writes_output(d.library, *f.dst)) d.label = "placeholder";
  return d;
}

scaling yuv_scaling(int w, int h) {
  const yuv_frames f = make_yuv_frames("RGB4", 4, w, h);
  if (!f.filter) return skipped<scaling>("getter refused the pair");
  scaling s;
  // No neighbour lines: every strip is an image of its own.
  s.library = [f](int i, int n) {
    const line_range r = strip_lines(f.src->record.height, i, n);
    image_buffer dst = sub_image(f.dst->record, r), src = sub_image(f.src->record, r);
    f.filter(&dst, &src);
  };
  s.peer_strip = [f](int i, int n) {
    libyuv_lines(libyuv::I444ToARGB, *f.peer_src, *f.peer_dst,
                 strip_lines(f.src->record.height, i, n));
  };
  if (!writes_output([&] { s.library(0, 1); }, *f.dst)) s.label = "placeholder";
  s.error = check_strips(s.library, *f.dst);
  return s;
}

const bool registered = [] {
  register_duel("yuv/yu8p_to_rgb4_vs_libyuv_I444ToARGB", {3, 4},
                [](int w, int h) { return yuv_duel("RGB4", 4, libyuv::I444ToARGB, w, h); });
  register_duel("yuv/yu8p_to_rgb3_vs_libyuv_I444ToRGB24", {3, 3},
                [](int w, int h) { return yuv_duel("RGB3", 3, libyuv::I444ToRGB24, w, h); });
  if (runs_avx512_rows()) {
    register_duel("yuv/yu8p_to_rgb4_avx512_vs_libyuv_I444ToARGB", {3, 4}, [](int w, int h) {
      return yuv_duel("RGB4", 4, libyuv::I444ToARGB, w, h,
                      reinterpret_cast<image_transform_fn>(&yu8p_to_rgb4_512));
    });
    register_duel("yuv/yu8p_to_rgb3_avx512_vs_libyuv_I444ToRGB24", {3, 3}, [](int w, int h) {
      return yuv_duel("RGB3", 3, libyuv::I444ToRGB24, w, h,
                      reinterpret_cast<image_transform_fn>(&yu8p_to_rgb3_512));
    });
  }
  register_scaling("strips/yu8p_to_rgb4_vs_libyuv_I444ToARGB", {3, 4}, yuv_scaling);
  return true;
}();

}  // namespace
}  // namespace tavrix::bench::peers
