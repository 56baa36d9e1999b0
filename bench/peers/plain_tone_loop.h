// SPDX-License-Identifier: MIT
// Tone mapping as a host developer would write it without this library:
// a 65,536-entry table of the semi-saturation value and a division per
// pixel, plain C++ compiled at -O3 for the library's processor (AVX2, FMA).
// The floor that the library's tonemapping_filter has to beat.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrix::bench::peers {

struct plain_tone_image {
  uint8_t* data;
  int width, height;
  ptrdiff_t pitch;  // bytes
};

// v -> round(gain * x / (sigma[v] + x) + offset), x = v / 65535, saturated.
void plain_tone_map_mono(const plain_tone_image& img, const float* sigma, float gain,
                         float offset);

// The same with the adaptation index (r + g + b) / 3 of each pixel pair:
// the pair's two values and the other colour from the next line (the last
// line pairs with a saved copy of the line above it). even_lines_green:
// the mosaic's even lines start with green. scratch holds one line.
void plain_tone_map_bayer(const plain_tone_image& img, bool even_lines_green, const float* sigma,
                          float gain, float offset, uint16_t* scratch);

// The same two loops compiled again, each copy starting 16 bytes further
// into a 64-byte block (plain_tone_loop_at*.cc). On this machine the Bayer
// loop's time on noise depends on where its code lies, not on its data:
// 4.8 ms on 12.6 Mpixels at most placements, 6-8 ms at some, and which one
// is slow changes with the binary and from one run to the next. The
// benchmark takes the placement that is fastest before timing, so that the
// peer is measured at its best rather than at wherever the linker put it.
struct plain_tone_loops {
  void (*mono)(const plain_tone_image&, const float*, float, float);
  void (*bayer)(const plain_tone_image&, bool, const float*, float, float, uint16_t*);
};
inline constexpr int plain_tone_placements = 4;
extern const plain_tone_loops plain_tone_loops_at[plain_tone_placements];

}  // namespace tavrix::bench::peers
