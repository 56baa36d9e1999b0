// SPDX-License-Identifier: MIT
// The line schedule of the edge demosaic: every source line once, top to
// bottom, with its upper and lower neighbour and its Bayer phase; per line
// the plan's row for that phase, then the two border pixels.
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

template <int BytesPerPixel>
void edge_line(const edge_plan& plan, unsigned phase, const edge_line_job& job) {
  plan.rows[phase & 3](plan.row_context, job, plan.width);
  copy_border_pixels(job.out, plan.width, BytesPerPixel);
}

using edge_line_fn = void (*)(const edge_plan& plan, unsigned phase, const edge_line_job& job);

// Even lines have the source's phase p0, odd lines p0 with its value-2 bit
// toggled. At the picture's top and bottom the missing neighbour is the
// line on the other side of the edge line (mirror), which keeps the Bayer
// colours of the neighbours right; under a continuation flag the true
// neighbour beyond the buffer is read instead. An odd height needs nothing
// else: its last line is even (phase p0) and is mirrored at the bottom like
// any bottom line, so no line beyond h - 1 is read without the flag.
template <edge_line_fn line_fn>
void frame_lines(const edge_plan& plan, const image_buffer& src) {
  const int h = src.height;
  const unsigned p0 = plan.phase, p1 = phase_below(p0);
  const bool continues_above = (src.flags & image_flag_continues_above) != 0;
  const bool continues_below = (src.flags & image_flag_continues_below) != 0;
  auto S = [&](int y) -> const uint8_t* { return line_at<const uint8_t>(src.data, y, src.pitch); };
  auto D = [&](int y) { return plan.out(y); };

  line_fn(plan, p0, {continues_above ? S(-1) : S(1), S(0), S(1), D(0)});
  int y = 1;
  for (; y + 2 < h; y += 2) {
    line_fn(plan, p1, {S(y - 1), S(y), S(y + 1), D(y)});
    line_fn(plan, p0, {S(y), S(y + 1), S(y + 2), D(y + 1)});
  }
  if (y + 1 < h) {  // odd height: one interior line of phase p1 before the last
    line_fn(plan, p1, {S(y - 1), S(y), S(y + 1), D(y)});
    ++y;
  }
  line_fn(plan, y % 2 ? p1 : p0, {S(y - 1), S(y), continues_below ? S(y + 1) : S(y - 1), D(y)});
}

}  // namespace

void edge_line_rgb4(const edge_plan& plan, unsigned phase, const edge_line_job& job) {
  edge_line<4>(plan, phase, job);
}

void edge_line_rgb3(const edge_plan& plan, unsigned phase, const edge_line_job& job) {
  edge_line<3>(plan, phase, job);
}

void edge_frame_loop(const edge_plan& plan, const image_buffer& src) {
  if (plan.bytes_per_pixel == 4)
    frame_lines<edge_line_rgb4>(plan, src);
  else
    frame_lines<edge_line_rgb3>(plan, src);
}

}  // namespace tavrix
