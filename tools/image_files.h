// Image files in and out: PNG (8/16-bit, through libpng), binary PGM/PPM
// (maxval up to 65535) and raw frames or planes as ffmpeg writes them.
#ifndef TAVRIX_TOOLS_IMAGE_FILES_H
#define TAVRIX_TOOLS_IMAGE_FILES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_image.h"

namespace tavrix::tool {

// Decoded pixels: top-down, tightly packed, samples in host byte order,
// planes one after another.
struct raster {
  int width = 0, height = 0;
  int channels = 1;          // 1 grey, 3 RGB
  int bytes_per_sample = 1;  // 1 or 2
  int planes = 1;            // 3 for planar YUV
  // The format code when the file names it (raw input), else 0: a grey
  // picture whose meaning (mosaic or monochrome) the command decides.
  uint32_t fourcc = 0;
  // The largest sample value the file declares: a PGM/PPM's maxval, 2^bits - 1 of a packed
  // RAW10/RAW12 frame, for a
  // PNG 2^depth - 1, or 2^sBIT - 1 when an sBIT chunk gives fewer
  // significant bits (the samples are then shifted down to those bits).
  // Below 255 or 65535 the samples are not on the module's full scale yet;
  // scale_to_full_scale() puts them there.
  int max_value = 255;
  std::vector<uint8_t> samples;
};

// The full scale of samples of this width: 255 or 65535.
int full_scale(int bytes_per_sample);

// Rescales every sample from 0..max_value to 0..full_scale, rounding to
// nearest in exact integer arithmetic, (2 v full + max) / (2 max), and sets
// max_value to the full scale. Nothing changes when it is there already.
void scale_to_full_scale(raster& r);

// --size WxH and --format NAME of a raw input.
struct raw_layout {
  int width = 0, height = 0;
  std::string format;
  int64_t stride = 0;  // packed formats: bytes from line to line; 0: unpadded
};

// Names --format accepts: ffmpeg's pixel formats (gray, gray16le,
// bayer_rggb8, bayer_bggr16le, yuv444p, yuv444p16le, ...), the MIPI CSI-2
// packed mosaics bayer_<layout>10p and bayer_<layout>12p, and the module's
// codes of the same layouts ("RGGB", "RG16", "Y16", "YU8p", "YUGp", ...).
// Throws usage_error naming the option for anything else.
void check_raw_format_name(const std::string& name);
std::string raw_format_names();

// Reads a PNG or PGM/PPM file (recognised by its signature), or raw data
// when `raw` is given. Throws tool_error("PATH: ...") for anything wrong.
raster read_image(const std::string& path, const std::optional<raw_layout>& raw);

// The host image holding a raster's pixels under the given code.
host_image to_host_image(const raster& r, uint32_t fourcc);

enum class file_kind { png, pnm, raw, tiff };
// By the output name's extension: .png; .ppm, .pgm, .pnm; .raw, .yuv,
// .rgb, .bin; .tif, .tiff. Throws usage_error for anything else.
file_kind output_kind(const std::string& path);

// The file names write_image() creates for an image of `planes` planes:
// the path itself, or for planar images written as pictures one per plane
// with .Y/.U/.V before the extension.
std::vector<std::string> output_files(const std::string& path, int planes);

// Writes the image top-down: packed RGB as an RGB picture (the fourth
// sample of "RGB4"/"RGB6" is dropped), grey formats as grey pictures,
// planar formats as one grey picture per plane ("YUfp" rounded to 16 bits)
// or, for raw output, the module's own bytes line after line, plane after
// plane. All files appear complete or not at all.
void write_image(const std::string& path, const host_image& image);

// Bytes made elsewhere (a DNG, a packed frame) into a file that appears
// complete or not at all.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace tavrix::tool

#endif
