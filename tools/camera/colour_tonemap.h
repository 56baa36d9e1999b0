// SPDX-License-Identifier: MIT
// Colour-preserving tone mapping of a linear picture, composed from the
// module's monochrome tone mapping: each pixel's value V (the largest of
// its red, green and blue) is tone-mapped as a "Y16 " image, giving T, and
// all three colours are scaled by the one ratio T / V:
//   c' = floor((2 c T + V) / (2 V))   (c' = 0 where V = 0)
// in exact integer arithmetic, then sRGB-encoded like an untone-mapped
// picture. Hue and saturation (the ratios of the colours in linear light)
// stay as they were, and since c <= V no colour exceeds T, so nothing clips
// that the curve keeps below white.
//
// Defaults from the picture's own statistics (a histogram of V gathered
// while the value lines are made): the log-average a = exp(mean ln(V' + 1 /
// 65535)) and the 99.5th percentile p of V' = V / 65535 (the key and the
// white of Reinhard, Stark, Shirley and Ferwerda, "Photographic tone
// reproduction for digital images", SIGGRAPH 2002). The curve is the
// module's x / (s + x) with the adaptation level s as `global_level`
// (`global_mix` 1, `contrast` 1, `intensity` 0) and output gain G, chosen
// so that the key brightens by at most beta = 1.25 and the white reaches
// full scale where that allows:
//   if beta p > 1 and beta a < 1:  s = p (1 - beta a) / (beta p - 1), within p / 4 .. 4
//   else:                          s = 4
//   G = beta (s + a)
// (the key goes to beta a; in the first case p goes to white unless s
// meets a bound; in the second the curve bends little, s being far above
// every value). Each is overridable.
#ifndef TAVRIX_TOOLS_CAMERA_COLOUR_TONEMAP_H
#define TAVRIX_TOOLS_CAMERA_COLOUR_TONEMAP_H

#include <cstdint>
#include <vector>

namespace tavrix::tool {

// 65,536 counts, one per value.
using value_histogram = std::vector<uint64_t>;

// The values of one line of "RGB6" (blue, green, red, alpha) into `value`,
// counted into `histogram`.
void value_line(const uint16_t* rgb6, uint16_t* value, int width, value_histogram& histogram);

struct tone_statistics {
  double log_average = 0, white = 0;  // a and p, in units of full scale
  float level = 4, gain = 1;          // s and G
};
tone_statistics tone_defaults(const value_histogram& histogram);

// One line: "RGB6" colours scaled by toned / value into 8-bit blue, green,
// red or 16-bit blue, green, red, 65535 through the encoding table.
void ratio_line(const uint16_t* rgb6, const uint16_t* value, const uint16_t* toned, uint8_t* out,
                int width, bool deep, const std::vector<uint16_t>& encoding);

}  // namespace tavrix::tool

#endif
