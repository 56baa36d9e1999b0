// SPDX-License-Identifier: MIT
// Highlight reconstruction: the samples of a levelled 16-bit Bayer mosaic
// (levels and white balance applied, full scale 65535) whose sensor value
// clipped, estimated from the colours around them that did not, by the
// ratio of the clipped colour to those colours in the unclipped
// neighbourhood (the cross-channel correlation of Masood, Smith and Tappen,
// "Automatic correction of saturated regions in photographs using
// cross-channel correlation", Computer Graphics Forum 28(7), 2009, here as
// one least-squares ratio per sample over a window).
//
// Per sample s at column x, line y, of colour c (red, green or blue; both
// greens are green), with L the levelled values, in exact integer
// arithmetic, reading only the levelled mosaic (so lines and strips may be
// done in any order):
//   clipped(x, y):  L(x, y) >= clip[place], place = 2 (y & 1) + (x & 1)
//                   (the levelled value of 31/32 of the channel's range);
//   the neighbours of colour k of (x, y): the samples of colour k among its
//                   eight adjacent ones (two or four), one beyond the
//                   mosaic's edge taken as its mirror image through (x, y);
//                   k is available at (x, y) when none of them is clipped,
//                   and then e_k(x, y) = their sum x 4 / their count;
//   A:              the colours other than c available at s;
//   u(x, y):        the sum of e_k(x, y) over k in A.
// An unclipped sample stays. A clipped one becomes min(65535, max(L(x, y),
// v)), where v is
//   - `neutral` where A is empty (every colour around it clipped too), or
//   - from the references: the
//     samples r of colour c within highlight_radius of s in x and in y (and
//     within the mosaic), not clipped, at which every colour of A is
//     available; C the sum of 4 L(r) u(r) and K the sum of u(r)^2 over
//     them,
//       v = floor((2 u(x, y) C + 4 K) / (8 K))   (u(x, y) L(r) / u(r) in the
//                                                 least-squares sense,
//                                                 rounded to nearest)
//     or, without references (K = 0), floor((u(x, y) + 2 n) / (4 n)) with n
//     the number of colours in A (their mean: a highlight of the light's
//     own colour, which the balance makes neutral).
// A clipped sample keeps at least its levelled value: the sensor clipped
// at or above it. The window is small: it follows the colours at the rim
// of a clipped area, while inside one the highlight is taken for the
// light's colour (speculars, the sky, lamps) rather than its
// surroundings'. Of windows 5, 7, 9, 13 and 25 wide, 5 scored best on 6
// of 8 photographs over-exposed by 1 stop (retina within 0.1 dB; the PSNR
// of their clipped areas up to 2.7 dB above 13 wide; chelsea's few clipped
// samples, on a coloured surface, gain from wider ones) and alike at 2
// stops.
#ifndef TAVRIX_TOOLS_CAMERA_HIGHLIGHTS_H
#define TAVRIX_TOOLS_CAMERA_HIGHLIGHTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrix::tool {

inline constexpr int highlight_radius = 2;  // the references' window, 5 x 5

struct highlight_levels {
  std::array<uint16_t, 4> clip{};    // per CFA place: levelled values at or above it clipped
  std::array<int, 4> colour{};       // per CFA place: 0 red, 1 green, 2 blue, of a Bayer layout
  uint16_t neutral = 65535;          // a sample where every colour around it clipped
};

// Whether line y (`width` samples) holds a clipped sample.
bool line_has_clipped(const uint16_t* line, int width, int y, const highlight_levels& h);

// A reconstructed sample: its index (y x stride + x) and its new value.
struct highlight_change {
  size_t at;
  uint16_t value;
};

// The reconstructed values of the clipped samples of lines first .. end - 1
// that change (those the reconstruction raises) of the levelled mosaic `m` (width x height, line y at m + y x stride),
// appended to `out` in line order; `clipped_lines` flags the lines that
// hold clipped samples (the others are passed over). Reads only: every
// strip's changes are worked out from the same mosaic, then put in place.
void reconstruct_highlights(const uint16_t* m, int width, int height, size_t stride,
                            const highlight_levels& h,
                            const std::vector<uint8_t>& clipped_lines, int first, int end,
                            std::vector<highlight_change>& out);

}  // namespace tavrix::tool

#endif
