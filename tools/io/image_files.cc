// SPDX-License-Identifier: MIT
// Reading an image file by its signature, and what every reader and writer
// of io/ shares.
#include "io/image_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/tool_error.h"
#include "io/file_formats.h"

namespace tavrix::tool {
namespace {

using file_handle = std::unique_ptr<FILE, int (*)(FILE*)>;

file_handle open_input(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw tool_error(path + ": cannot open: " + system_error());
  return file_handle(f, std::fclose);
}

}  // namespace

std::string system_error() { return std::strerror(errno); }

void read_more(const std::string& path, FILE* f, std::vector<uint8_t>& bytes, size_t limit) {
  uint8_t chunk[1 << 16];
  while (limit > 0) {
    const size_t n = std::fread(chunk, 1, std::min(sizeof chunk, limit), f);
    bytes.insert(bytes.end(), chunk, chunk + n);
    limit -= n;
    if (n == 0) break;
  }
  if (std::ferror(f)) throw tool_error(path + ": cannot read: " + system_error());
}

void check_dimensions(const std::string& path, int64_t width, int64_t height, int64_t channels) {
  if (width <= 0 || height <= 0)
    throw tool_error(path + ": the image has no pixels (" + std::to_string(width) + "x" +
                     std::to_string(height) + ")");
  if (width > max_samples || height > max_samples || width * height * channels > max_samples)
    throw tool_error(path + ": the image is too large (" + std::to_string(width) + "x" +
                     std::to_string(height) + ")");
}

uint32_t sample_at(const raster& r, size_t i) {
  if (r.bytes_per_sample == 1) return r.samples[i];
  uint16_t v;
  std::memcpy(&v, &r.samples[2 * i], 2);
  return v;
}

size_t sample_count(const raster& r) { return r.samples.size() / size_t(r.bytes_per_sample); }

std::string describe(const raster& r, const char* grey_as) {
  const std::string layout = r.planes == 3      ? "planar YUV"
                             : r.channels == 3  ? "RGB"
                             : is_bayer(r.fourcc) ? "Bayer"  // the file names its mosaic
                                                  : grey_as;
  return std::to_string(r.file_bits) + "-bit " + layout + " " + r.container;
}

int full_scale(int bytes_per_sample) { return bytes_per_sample == 1 ? 255 : 65535; }

void scale_to_full_scale(raster& r) {
  const uint64_t full = uint64_t(full_scale(r.bytes_per_sample)), max = uint64_t(r.max_value);
  if (max == full) return;
  for (size_t i = 0, n = sample_count(r); i < n; ++i) {
    const uint64_t v = sample_at(r, i);
    const uint16_t scaled = uint16_t((2 * v * full + max) / (2 * max));
    if (r.bytes_per_sample == 1)
      r.samples[i] = uint8_t(scaled);
    else
      std::memcpy(&r.samples[2 * i], &scaled, 2);
  }
  r.max_value = int(full);
}

raster read_image(const std::string& path, const std::optional<raw_layout>& raw) {
  const file_handle f = open_input(path);
  if (raw) return read_raw_file(path, f.get(), *raw);
  // The signature decides before the rest of the file is read.
  std::vector<uint8_t> bytes;
  read_more(path, f.get(), bytes, 8);
  static constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const bool png = bytes.size() >= 8 && std::memcmp(bytes.data(), png_signature, 8) == 0;
  const bool pnm = bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6');
  if (!png && !pnm) {
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '4')
      throw tool_error(path + ": plain-text or bitmap PGM/PPM is not supported (use binary P5/P6)");
    throw tool_error(path + ": not a PNG, PGM or PPM file (for raw data give --size WxH and "
                            "--format)");
  }
  read_more(path, f.get(), bytes);
  return png ? read_png(path, bytes) : read_pnm(path, bytes);
}

void crop_raster(raster& r, int x, int y, int w, int h) {
  const size_t pixel = size_t(r.channels) * r.bytes_per_sample;
  const size_t from_row = size_t(r.width) * pixel, to_row = size_t(w) * pixel;
  std::vector<uint8_t> kept(to_row * h * r.planes);
  for (int k = 0; k < r.planes; ++k)
    for (int line = 0; line < h; ++line)
      std::memcpy(kept.data() + (size_t(k) * h + line) * to_row,
                  r.samples.data() + (size_t(k) * r.height + y + line) * from_row + x * pixel, to_row);
  r.samples = std::move(kept);
  r.width = w;
  r.height = h;
}

host_image to_host_image(const raster& r, uint32_t fourcc) {
  host_image image(fourcc, r.width, r.height);
  const size_t row = size_t(r.width) * r.channels * r.bytes_per_sample;
  for (int k = 0; k < r.planes; ++k)
    for (int y = 0; y < r.height; ++y)
      std::memcpy(image.line(y, k), r.samples.data() + (size_t(k) * r.height + y) * row, row);
  return image;
}

}  // namespace tavrix::tool
