// SPDX-License-Identifier: MIT
// The line loops of the tone-mapping filter: every line once, top to
// bottom, each with the line it pairs with.
#include <cstring>

#include "image/image.h"
#include "tonemapping/tonemapping.h"

namespace tavrix {
namespace {

// Even lines follow the order's first rule, odd lines the other one.
constexpr row_rule rule_of_line(bayer_row_order order, int r) {
  const bool even_green = order == bayer_row_order::green_first;
  return ((r & 1) == 0) == even_green ? row_rule::green_row : row_rule::nongreen_row;
}

}  // namespace

void tone_map_monochrome(const image_buffer& image, const tone_response_terms& terms) {
  const tone_row row = tone_rows_avx2.monochrome;
  for (int r = 0; r < image.height; ++r)
    row(line_at(image.data, r, image.pitch), nullptr, image.width, terms);
}

void tone_map_monochrome_by_table(const image_buffer& image, uint8_t* table,
                                  const tone_response_terms& terms) {
  tone_rows_avx2.build_grey_table(table, terms);
  const grey_table_row row = tone_rows_avx2.grey_by_table;
  for (int r = 0; r < image.height; ++r) row(line_at(image.data, r, image.pitch), table, image.width);
}

// One top-to-bottom pass in place: each line's partner is the line below,
// still unchanged when the line is processed. The last line's partner is the
// line above it, already rewritten by then, so it is copied first.
void tone_map_bayer(const image_buffer& image, bayer_row_order order, uint8_t* scratch,
                    const tone_response_terms& terms) {
  const int w = image.width, h = image.height;
  std::memcpy(scratch, line_at(image.data, h - 2, image.pitch), 2 * size_t(w));
  for (int r = 0; r < h; ++r) {
    uint8_t* cur = line_at(image.data, r, image.pitch);
    const uint8_t* nbr = r + 1 < h ? line_at(image.data, r + 1, image.pitch) : scratch;
    tone_rows_avx2.bayer[int(rule_of_line(order, r))](cur, nbr, w, terms);
  }
}

}  // namespace tavrix
