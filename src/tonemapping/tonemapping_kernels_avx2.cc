// Image walkers of the tone-mapping filter and the table of Bayer line
// kernels.
#include <cstring>

#include "image/image.h"
#include "tonemapping/tonemapping_kernel_avx2.h"

namespace tavrix {
namespace {

using bayer_line_fn = void (*)(uint8_t* cur, const uint8_t* nbr, int w, const tone_vectors& tv);

// Indexed by row_rule.
constexpr bayer_line_fn bayer_line_kernels[] = {
    &tone_line_bayer<row_rule::nongreen_row>,
    &tone_line_bayer<row_rule::green_row>,
};
static_assert(int(row_rule::nongreen_row) == 0 && int(row_rule::green_row) == 1);

// Even lines follow the order's first rule, odd lines the other one.
constexpr row_rule rule_of_line(bayer_row_order order, int r) {
  const bool even_green = order == bayer_row_order::green_first;
  return ((r & 1) == 0) == even_green ? row_rule::green_row : row_rule::nongreen_row;
}

}  // namespace

void tone_map_monochrome(const image_buffer& image, const tone_response_terms& terms) {
  const tone_vectors tv = tone_vectors_of(terms);
  for (int r = 0; r < image.height; ++r)
    tone_line_monochrome(line_at(image.data, r, image.pitch), image.width, tv);
}

// One top-to-bottom pass in place: each line's partner is the line below,
// still unchanged when the line is processed. The last line's partner is the
// line above it, already rewritten by then, so it is copied first.
void tone_map_bayer(const image_buffer& image, bayer_row_order order, uint8_t* scratch,
                    const tone_response_terms& terms) {
  const int w = image.width, h = image.height;
  std::memcpy(scratch, line_at(image.data, h - 2, image.pitch), 2 * size_t(w));
  const tone_vectors tv = tone_vectors_of(terms);
  for (int r = 0; r < h; ++r) {
    uint8_t* cur = line_at(image.data, r, image.pitch);
    const uint8_t* nbr = r + 1 < h ? line_at(image.data, r + 1, image.pitch) : scratch;
    bayer_line_kernels[int(rule_of_line(order, r))](cur, nbr, w, tv);
  }
}

}  // namespace tavrix
