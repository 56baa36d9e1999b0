// SPDX-License-Identifier: MIT
// DNG mosaics, written through libtiff into memory (the caller puts the
// bytes in place, so a file appears whole or not at all). TIFF pictures go
// to their files line by line (write_tiff, file_formats.h).
#ifndef TAVRIX_TOOLS_TIFF_FILES_H
#define TAVRIX_TOOLS_TIFF_FILES_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "io/image_files.h"

namespace tavrix::tool {

// A Bayer mosaic and what a raw developer needs to read it as a camera's.
struct dng_mosaic {
  int width = 0, height = 0;
  std::vector<uint16_t> samples;  // line after line
  std::string pattern;            // "RGGB", "GRBG", "GBRG" or "BGGR"
  // Black level of the pixels of the 2 x 2 repeat, in the pattern's order.
  std::array<int, 4> black{};
  int white = 65535;
  // Camera values of a neutral (grey) object, green 1.
  std::array<double, 3> as_shot_neutral{1, 1, 1};
  // From CIE XYZ (D65) to the camera's colours, row by row.
  std::array<double, 9> color_matrix{};
};

// A minimal DNG 1.4: one uncompressed 16-bit CFA image in IFD 0 with its
// CFA pattern, black and white levels, as-shot neutral and colour matrix
// (calibrated for D65).
std::vector<uint8_t> encode_dng(const dng_mosaic& mosaic, const std::string& path);

}  // namespace tavrix::tool

#endif
