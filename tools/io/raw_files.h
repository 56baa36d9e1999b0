// SPDX-License-Identifier: MIT
// Camera raw files (DNG, CR2, NEF, ARW, ... whatever LibRaw opens), read
// through LibRaw for the unprocessed mosaic and its metadata only: none of
// LibRaw's processing, scaling or demosaicing is used.
#ifndef TAVRIX_TOOLS_RAW_FILES_H
#define TAVRIX_TOOLS_RAW_FILES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera/auto_balance.h"
#include "camera/sensor_levels.h"
#include "io/image_files.h"

namespace tavrix::tool {

struct io_paths;

struct camera_raw {
  // The visible area of the sensor: 16-bit grey samples as the camera
  // stored them (not scaled, black not subtracted).
  raster mosaic;
  uint32_t fourcc = 0;  // the 16-bit Bayer code of its colour order
  // Black per CFA channel, white level and as-shot white balance (gains
  // relative to green), from the file.
  sensor_levels levels;
  // From white-balanced camera colours to linear sRGB (rows: output red,
  // green, blue; each row sums to 1), as LibRaw derives it from the
  // camera's colour matrix; the identity when the file has none.
  std::array<float, 9> camera_to_srgb{1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The camera's XYZ-to-camera matrices with their calibration lights: a
  // DNG's ColorMatrix1/2 under CalibrationIlluminant1/2, else the one
  // LibRaw knows for the camera (daylight); none when it knows none. They
  // place the locus of plausible lights for --wb auto.
  std::vector<camera_calibration> calibrations;
  std::string camera;  // make and model
  // The whole visible area (the mosaic before any crop), the frame of a
  // DNG's opcode lists, and the file's bytes' path for reading them.
  int area_width = 0, area_height = 0;
  bool dng = false;
};

// Throws tool_error("PATH: ...", one line) for a file LibRaw cannot read, a
// sensor that is not a 2 x 2 Bayer mosaic (X-Trans, Foveon, linear DNG,
// ...), or a mosaic that is not stored as one sample per pixel.
camera_raw read_camera_raw(const std::string& path);
// The same from bytes in memory; `name` stands for the path in messages.
camera_raw read_camera_raw(const uint8_t* data, size_t size, const std::string& name);

// An input mosaic of the Bayer subcommands: a PNG, PGM/PPM or raw frame
// (`raw` given) through read_image, anything else through LibRaw.
struct mosaic_input {
  raster image;
  std::optional<camera_raw> camera;  // the metadata of a camera raw file
  sensor_levels levels;              // a camera raw file's own, under the options
};
// Samples are as the file holds them (not scaled to full scale: the
// sensor-level pre-pass does that), cropped by --crop; a crop at an odd
// column or line of a camera raw file changes its colour order to match.
// The sensor-level options apply over a camera raw file's own levels.
mosaic_input read_mosaic_input(const command_line& args, const io_paths& io,
                               const std::optional<raw_layout>& raw);

}  // namespace tavrix::tool

#endif
