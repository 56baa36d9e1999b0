// SPDX-License-Identifier: MIT
// The line driver of the colour transform by matrix: every output line once,
// in pairs, each with its five source lines and the block of its parity.
#include "matrix_transform/matrix_transform.h"

#include "image/image.h"

namespace tavrix {
namespace {

struct line_producer {
  const matrix_plan& plan;
  const image_buffer& dst;
  const image_buffer& src;

  const uint8_t* source_line(int32_t i) const {
    return line_at<const uint8_t>(src.data, i, src.pitch);
  }

  // Output line y from source lines a2, a1, c, b1, b2 (two above .. two below).
  void produce(int32_t y, int32_t a2, int32_t a1, int32_t c, int32_t b1, int32_t b2) const {
    const line_window window{source_line(a2),          source_line(a1), source_line(c),
                             source_line(b1),          source_line(b2),
                             line_at(dst.data, y, dst.pitch), dst.plane_offset};
    plan.row(src.width, &window, (y & 1) != 0 ? plan.odd_block : plan.even_block);
  }
};

}  // namespace

// At an edge the missing line at distance 1 is the line at distance 1 on
// the other side of the centre, and the missing line at distance 2 is the
// centre itself.
void matrix_line_driver(const matrix_plan& plan, const image_buffer& dst,
                        const image_buffer& src) {
  const line_producer out{plan, dst, src};
  const int32_t h = src.height;
  const bool above = (src.flags & image_flag_continues_above) != 0;
  const bool below = (src.flags & image_flag_continues_below) != 0;

  int32_t y = 0;
  if (!above) {
    out.produce(0, 0, 1, 0, 1, 2);
    out.produce(1, 1, 0, 1, 2, 3);
    y = 2;
  }
  const int32_t end = below ? h : h - 2;
  for (; y < end; y += 2) {
    out.produce(y, y - 2, y - 1, y, y + 1, y + 2);
    out.produce(y + 1, y - 1, y, y + 1, y + 2, y + 3);
  }
  if (!below) {
    out.produce(y, y - 2, y - 1, y, y + 1, y);
    out.produce(y + 1, y - 1, y, y + 1, y, y + 1);
  }
}

}  // namespace tavrix
