// SPDX-License-Identifier: MIT
// Image files in and out: PNG (8/16-bit, through libpng; png_files.cc),
// binary PGM/PPM (maxval up to 65535; pnm_files.cc), raw frames or planes
// as ffmpeg writes them (raw_frames.cc), TIFF pictures (tiff_files.cc), and
// output files that appear whole (output_files.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/host_image.h"

namespace tavrix::tool {

// Decoded pixels: top-down, tightly packed, samples in host byte order,
// planes one after another.
struct raster {
  int width = 0, height = 0;
  int channels = 1;          // 1 grey, 3 RGB
  int bytes_per_sample = 1;  // 1 or 2
  int planes = 1;            // 3 for planar YUV
  // The format code when the file names it (raw input), else 0: a grey
  // picture whose meaning (mosaic or monochrome) the command decides. A
  // picture about to be written carries the code of the image it shows.
  uint32_t fourcc = 0;
  // The largest sample value the file declares: a PGM/PPM's maxval, 2^bits - 1 of a packed
  // RAW10/RAW12 frame, for a
  // PNG 2^depth - 1, or 2^sBIT - 1 when an sBIT chunk gives fewer
  // significant bits (the samples are then shifted down to those bits).
  // Below 255 or 65535 the samples are not on the module's full scale yet;
  // scale_to_full_scale() puts them there.
  int max_value = 255;
  // What the file is, for messages: "PNG", "PGM", "PPM" or "raw file", and the
  // bits of its samples (12 for maxval 4095; scaling keeps it).
  const char* container = "raw file";
  int file_bits = 8;
  // The layout whose alpha the reader dropped ("RGBA", "grey+alpha",
  // "palette with transparency"), or null.
  const char* dropped_alpha = nullptr;
  // A PNG's gAMA in units of 1/100000 (100000: linear light), 0 without one.
  int png_gamma = 0;
  std::vector<uint8_t> samples;
};

// "8-bit grey PNG", "12-bit grey PGM", "16-bit RGB PNG", "8-bit planar YUV
// raw file": the input as its user knows it. `grey_as` names grey pictures
// (e.g. "Bayer" where a command reads them as mosaics).
std::string describe(const raster& r, const char* grey_as = "grey");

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

// Keeps the w x h pixels from column x, line y (of every plane); the
// caller checks that they lie inside.
void crop_raster(raster& r, int x, int y, int w, int h);

// The host image holding a raster's pixels under the given code.
host_image to_host_image(const raster& r, uint32_t fourcc);

enum class file_kind { png, pnm, raw, tiff };
// By the output name's extension: .png; .ppm, .pgm, .pnm; .raw, .yuv,
// .rgb, .bin; .tif, .tiff. Throws usage_error for anything else.
file_kind output_kind(const std::string& path);

// Throws usage_error when the output, or one of its plane files, is the
// input file itself (the same device and inode, whatever the names), which
// writing would destroy.
void refuse_input_as_output(const std::string& input, const std::string& output);

// The file names write_image() creates for an image of `planes` planes:
// the path itself, or for planar images written as pictures one per plane
// with .Y/.U/.V before the extension.
std::vector<std::string> output_files(const std::string& path, int planes);

// Writes the image top-down: packed RGB as an RGB picture (the fourth
// sample of "RGB4"/"RGB6" is dropped), grey formats as grey pictures,
// planar formats as one grey picture per plane ("YUfp" rounded to 16 bits)
// or, for raw output, the module's own bytes line after line, plane after
// plane. All files appear complete or not at all: each is written under a
// temporary name beside its final one (removed on failure and on SIGINT,
// SIGTERM and SIGHUP, unless the parent ignores them) and renamed into
// place; a set of plane files replaces the old set whole or not at all. A symbolic link's target is
// replaced; an existing character device or FIFO is written directly; "-"
// is standard output (one PNG picture). A .pgm name takes grey pictures
// only and a .ppm name colour ones.
struct write_options {
  // zlib level of PNG files, 0 (stored) to 9 (smallest, slowest). The
  // default favours speed: a camera frame is written many times faster than
  // at libpng's default level with every filter tried.
  int png_compression = 1;
  // What PNG files say of their samples' encoding (gAMA with the sRGB
  // primaries in cHRM): linear light, so that viewers do not show them
  // dark, or display-referred like sRGB (tone-mapped frames), so that no
  // later step takes them for linear.
  enum class encoding { unstated, linear, display } encoding = encoding::unstated;
  // PNG: the bits that carry data when fewer than the depth (an sBIT chunk;
  // the samples are then stored scaled up, v << (depth - bits)); 0: all.
  int significant_bits = 0;
  // Threads that compress a PNG picture's rows: above 1, bands of rows are
  // filtered and deflated at once, each stream cut at a full flush and the
  // streams joined into one (levels 1 to 6; the slowest levels try every
  // filter per row, one stream as libpng writes it). The pixels are the
  // same either way.
  int threads = 1;
};

void write_image(const std::string& path, const host_image& image,
                 const write_options& options = {});

// A picture handed to its file line by line: top-down, grey or RGB samples
// in file order and host byte order, tightly packed. `line(y)` is called
// once per line, y = 0 .. height - 1 in order; what it returns stays valid
// until the next call. `fourcc` is the code of the image it shows (a Bayer
// code for a mosaic), 0 when none.
struct picture_lines {
  int width = 0, height = 0;
  int channels = 3;          // 1 grey, 3 RGB
  int bytes_per_sample = 1;  // 1 or 2
  uint32_t fourcc = 0;
  std::function<const uint8_t*(int y)> line;
};

// One picture into a PNG, PPM/PGM or TIFF file, written as its lines come:
// nothing of the file is held in memory beyond what its encoder buffers.
// The file appears complete or not at all, as with write_image().
void write_picture(const std::string& path, const picture_lines& picture,
                   const write_options& options = {});

// Bytes made elsewhere (a DNG, a packed frame) into a file that appears
// complete or not at all.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace tavrix::tool
