// SPDX-License-Identifier: MIT
// TIFF pictures and DNG mosaics, written through libtiff into memory (the
// caller puts the bytes in place, so a file appears whole or not at all).
#ifndef TAVRIX_TOOLS_TIFF_FILES_H
#define TAVRIX_TOOLS_TIFF_FILES_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "io/image_files.h"

namespace tavrix::tool {

// A grey or RGB raster of 8 or 16 bits as an uncompressed baseline TIFF.
// A stated encoding becomes its TransferFunction (per sample value, the
// linear light it stands for in units of 1/65535): the identity for linear
// samples, the sRGB curve for display-referred ones. Throws tool_error
// naming `path` if libtiff refuses.
std::vector<uint8_t> encode_tiff(const raster& picture, const std::string& path,
                                 decltype(write_options::encoding) encoding = write_options::encoding::unstated);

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
