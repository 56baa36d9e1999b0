// SPDX-License-Identifier: MIT
// The line schedule of the edge demosaic: every source line once, top to
// bottom, with its upper and lower neighbour and its Bayer phase; per line
// one kernel, chosen by the call's option bytes, the line's phase and (for
// "RGB4") whether the call streams and the destination line's alignment,
// then the two border pixels.
#include <cstring>

#include "edge_demosaic/edge_demosaic.h"
#include "image/image.h"

namespace tavrix {
namespace {

// Pixel 0 becomes a copy of pixel 1 and pixel w-1 a copy of pixel w-2: the
// kernels compute neither from a full neighbourhood.
void copy_border_pixels(uint8_t* out, int w, int bytes_per_pixel) {
  std::memcpy(out, out + bytes_per_pixel, size_t(bytes_per_pixel));
  std::memcpy(out + ptrdiff_t(w - 1) * bytes_per_pixel, out + ptrdiff_t(w - 2) * bytes_per_pixel,
              size_t(bytes_per_pixel));
}

using edge_line_fn = void (*)(unsigned phase, const edge_line_job& job, int width,
                              const edge_context& ctx);

// Even lines have the source's phase p0, odd lines p0 with its value-2 bit
// toggled. At the picture's top and bottom the missing neighbour is the
// line on the other side of the edge line (mirror), which keeps the Bayer
// colours of the neighbours right; under a continuation flag the true
// neighbour beyond the buffer is read instead. An odd height needs nothing
// else: its last line is even (phase p0) and is mirrored at the bottom like
// any bottom line, so no line beyond h - 1 is read without the flag.
template <edge_line_fn line_fn>
void edge_frame_loop(const picture_lines& dst, const image_buffer& src, const edge_context& ctx) {
  const int w = src.width, h = src.height;
  const unsigned p0 = bayer_phase(src.fourcc), p1 = phase_below(p0);
  const bool continues_above = (src.flags & image_flag_continues_above) != 0;
  const bool continues_below = (src.flags & image_flag_continues_below) != 0;
  auto S = [&](int y) -> const uint8_t* { return line_at<const uint8_t>(src.data, y, src.pitch); };
  auto D = [&](int y) { return dst(y); };

  line_fn(p0, {continues_above ? S(-1) : S(1), S(0), S(1), D(0)}, w, ctx);
  int y = 1;
  for (; y + 2 < h; y += 2) {
    line_fn(p1, {S(y - 1), S(y), S(y + 1), D(y)}, w, ctx);
    line_fn(p0, {S(y), S(y + 1), S(y + 2), D(y + 1)}, w, ctx);
  }
  if (y + 1 < h) {  // odd height: one interior line of phase p1 before the last
    line_fn(p1, {S(y - 1), S(y), S(y + 1), D(y)}, w, ctx);
    ++y;
  }
  line_fn(y % 2 ? p1 : p0, {S(y - 1), S(y), continues_below ? S(y + 1) : S(y - 1), D(y)}, w, ctx);
}

}  // namespace

void edge_line_rgb4(unsigned phase, const edge_line_job& job, int width,
                    const edge_context& ctx) {
  const bool stream = ctx.stream_lines != 0 && (reinterpret_cast<uintptr_t>(job.out) & 31) == 0;
  const int m = int(ctx.matrix_path);
  edge_rows_avx2.rgb4[stream][m][ctx.smooth_green() != 0][phase & 3](m != 0 ? &ctx : nullptr,
                                                                     job, width);
  copy_border_pixels(job.out, width, 4);
}

void edge_line_rgb3(unsigned phase, const edge_line_job& job, int width,
                    const edge_context& ctx) {
  const int m = int(ctx.matrix_path);
  edge_rows_avx2.rgb3[m][ctx.smooth_green() != 0][phase & 3](m != 0 ? &ctx : nullptr, job, width);
  copy_border_pixels(job.out, width, 3);
}

void edge_frame_loop_rgb4(const picture_lines& dst, const image_buffer& src,
                          const edge_context& ctx) {
  edge_frame_loop<edge_line_rgb4>(dst, src, ctx);
}

void edge_frame_loop_rgb3(const picture_lines& dst, const image_buffer& src,
                          const edge_context& ctx) {
  edge_frame_loop<edge_line_rgb3>(dst, src, ctx);
}

}  // namespace tavrix
