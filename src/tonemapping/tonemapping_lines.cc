// SPDX-License-Identifier: MIT
// The line loops of the tone-mapping filter: every line once, top to
// bottom, each with the line it pairs with.
#include <cstring>

#include "image/image.h"
#include "tonemapping/tonemapping.h"

namespace tavrix {
namespace {

// Every pixel v becomes tone_response(v, v).
void monochrome_lines(const tone_plan& plan, const image_buffer& image) {
  const tone_row row = plan.rows[0];
  for (int r = 0; r < image.height; ++r)
    row(line_at(image.data, r, image.pitch), nullptr, image.width, plan.terms);
}

// The same through a table of all 65,536 responses, built first in the
// scratch buffer (grey_table_bytes of it, whose contents after the call
// are not part of the result), and packed where the rows can and the
// responses fit: a table that stays in the first-level cache pays for
// the few more operations per pixel of its form on images whose pixels
// spread over the whole range.
void grey_table_lines(const tone_plan& plan, const image_buffer& image) {
  uint8_t* const table = plan.scratch;
  plan.build_grey_table(table, plan.terms);
  grey_table_row row = plan.grey_by_table;
  if (plan.pack_grey_table)
    if (const grey_table_row packed = plan.pack_grey_table(table)) row = packed;
  for (int r = 0; r < image.height; ++r) row(line_at(image.data, r, image.pitch), table, image.width);
}

// Every pixel becomes tone_response(v, adaptation_index) with the index
// from three neighbours of different colours. One top-to-bottom pass in
// place: each line's partner is the line below, still unchanged when the
// line is processed. The last line's partner is the line above it, already
// rewritten by then, so it is copied first (2 * width bytes of scratch).
void bayer_lines(const tone_plan& plan, const image_buffer& image) {
  const int w = image.width, h = image.height;
  uint8_t* const saved = plan.scratch;
  std::memcpy(saved, line_at(image.data, h - 2, image.pitch), 2 * size_t(w));
  for (int r = 0; r < h; ++r) {
    uint8_t* cur = line_at(image.data, r, image.pitch);
    const uint8_t* nbr = r + 1 < h ? line_at(image.data, r + 1, image.pitch) : saved;
    plan.rows[r & 1](cur, nbr, w, plan.terms);
  }
}

}  // namespace

void tone_map_lines(const tone_plan& plan, const image_buffer& image) {
  switch (plan.walk) {
    case tone_walk::monochrome: return monochrome_lines(plan, image);
    case tone_walk::grey_table: return grey_table_lines(plan, image);
    case tone_walk::bayer: return bayer_lines(plan, image);
  }
}

}  // namespace tavrix
