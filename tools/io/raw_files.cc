// SPDX-License-Identifier: MIT
#include "io/raw_files.h"

#include <libraw.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/command_support.h"
#include "host/tool_error.h"

namespace tavrix::tool {
namespace {

// Larger sensors than this are refused before their pixels are decoded.
constexpr int64_t max_raw_pixels = int64_t(1) << 28;

std::string libraw_message(int code) { return libraw_strerror(code); }

// LibRaw's colour index at a visible pixel: 0 red, 1 green, 2 blue, 3 the
// second green of four-colour sensors.
char colour_letter(int index) { return index == 0 ? 'R' : index == 2 ? 'B' : 'G'; }

// The 2 x 2 order ("RGGB", ...) when the colour filter repeats every two
// lines and columns with one red, two greens and one blue; else empty.
std::string bayer_pattern(LibRaw& raw) {
  const libraw_iparams_t& id = raw.imgdata.idata;
  if (id.filters < 1000) return "";  // none, X-Trans (9) or a Leaf/custom layout
  std::string p;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) p += colour_letter(raw.COLOR(y, x));
  // filters describes eight lines by two columns: all must repeat the first two.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 2; ++x)
      if (colour_letter(raw.COLOR(y, x)) != p[size_t((y & 1) * 2 + x)]) return "";
  for (const char* known : {"RGGB", "GRBG", "GBRG", "BGGR"})
    if (p == known) return p;
  return "";
}

// Black of the visible pixel (x, y): the common level, the per-colour
// level and, where the file gives one, the repeating black pattern.
int black_at(LibRaw& raw, int x, int y) {
  const libraw_colordata_t& c = raw.imgdata.color;
  int64_t black = int64_t(c.black) + c.cblack[raw.COLOR(y, x) & 3];
  const unsigned rows = c.cblack[4], cols = c.cblack[5];
  if (rows && cols && rows * cols <= LIBRAW_CBLACK_SIZE - 6)
    black += c.cblack[6 + (unsigned(y) % rows) * cols + unsigned(x) % cols];
  return int(std::min<int64_t>(black, 65535));
}

// TIFF's byte-order mark and magic number, which DNG, CR2, NEF, ARW and
// most other raw formats start with.
bool tiff_signature(const uint8_t* head, size_t n) {
  return n >= 4 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                    (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42));
}

// A file that does not start like a TIFF and that LibRaw does not know (or
// finds too short for any of its formats) is simply not a raw file; a
// TIFF-like one is a raw file LibRaw cannot read (truncated, damaged, or a
// TIFF without a raw mosaic).
camera_raw decode(LibRaw& raw, int opened, const std::string& name, bool tiff_like) {
  if (!tiff_like && (opened == LIBRAW_FILE_UNSUPPORTED || opened == LIBRAW_IO_ERROR))
    throw tool_error(name + ": not a PNG, PGM or PPM file, nor a camera raw file that LibRaw "
                            "reads (for raw data give --size WxH and --format)");
  if (opened != LIBRAW_SUCCESS)
    throw tool_error(name + ": cannot read the camera raw file (" + libraw_message(opened) + ")");
  const libraw_image_sizes_t& s = raw.imgdata.sizes;
  const std::string pattern = bayer_pattern(raw);
  if (pattern.empty())
    throw tool_error(name + ": the sensor's colour filter is not a 2x2 Bayer mosaic (" +
                     (raw.imgdata.idata.filters == 9   ? std::string("X-Trans")
                      : raw.imgdata.idata.filters == 0 ? std::string("no mosaic")
                                                       : std::string("another layout")) +
                     "); only RGGB, GRBG, GBRG and BGGR are supported");
  if (int64_t(s.raw_width) * s.raw_height > max_raw_pixels || s.width < 2 || s.height < 2)
    throw tool_error(name + ": unsupported sensor size " + size_text(s.width, s.height));
  const int unpacked = raw.unpack();
  if (unpacked != LIBRAW_SUCCESS)
    throw tool_error(name + ": cannot decode the raw data (" + libraw_message(unpacked) + ")");
  // LibRaw decodes a file that ends early (or data it cannot make sense of)
  // as far as it can and only counts the error.
  if (raw.error_count())
    throw tool_error(name + ": the raw data is truncated or damaged");
  const ushort* samples = raw.imgdata.rawdata.raw_image;
  if (!samples || s.raw_pitch < 2u * s.raw_width ||
      int(s.top_margin) + s.height > s.raw_height || int(s.left_margin) + s.width > s.raw_width)
    throw tool_error(name + ": the raw data is not one sample per pixel");

  camera_raw out;
  out.fourcc = bayer_code_for(pattern, 2);
  out.area_width = s.width;
  out.area_height = s.height;
  out.dng = raw.imgdata.idata.dng_version != 0;
  raster& r = out.mosaic;
  r.width = s.width;
  r.height = s.height;
  r.bytes_per_sample = 2;
  r.fourcc = out.fourcc;
  r.samples.resize(size_t(r.width) * size_t(r.height) * 2);
  const size_t pitch = s.raw_pitch / 2;
  for (int y = 0; y < r.height; ++y)
    std::memcpy(r.samples.data() + size_t(y) * size_t(r.width) * 2,
                samples + (size_t(y) + s.top_margin) * pitch + s.left_margin, size_t(r.width) * 2);

  const libraw_colordata_t& c = raw.imgdata.color;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      out.levels.black[size_t(channel_at(out.fourcc, x, y))] = black_at(raw, x, y);
  out.levels.white = c.maximum > 0 && c.maximum <= 65535 ? int(c.maximum) : 65535;
  r.max_value = out.levels.white;
  // As-shot multipliers relative to green; none (or nonsense) keeps 1.
  const float g = c.cam_mul[1];
  if (g > 0 && c.cam_mul[0] > 0 && c.cam_mul[2] > 0) {
    auto steps = [](double gain) {
      return int(std::fmin(std::fmax(std::nearbyint(gain * gain_one), 1), 64 * gain_one));
    };
    const int red = steps(c.cam_mul[0] / g), blue = steps(c.cam_mul[2] / g);
    out.levels.gain = {red, gain_one, gain_one, blue};
  }
  const bool four = raw.imgdata.idata.colors == 4;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      float v = c.rgb_cam[i][j] + (four && j == 1 ? c.rgb_cam[i][3] : 0.f);
      out.camera_to_srgb[size_t(3 * i + j)] = std::isfinite(v) ? v : (i == j ? 1.f : 0.f);
    }
  out.camera = std::string(raw.imgdata.idata.make) + " " + raw.imgdata.idata.model;
  return out;
}

// LibRaw's own handler prints data errors; they are counted and reported
// as the one error line instead.
void quiet_data_error(void*, const char*, const int) {}

std::unique_ptr<LibRaw> new_libraw() {
  // LibRaw's record is large: it lives on the heap.
  auto raw = std::make_unique<LibRaw>();
  raw->set_dataerror_handler(quiet_data_error, nullptr);
  return raw;
}

}  // namespace

camera_raw read_camera_raw(const std::string& path) {
  auto raw = new_libraw();
  FILE* probe = std::fopen(path.c_str(), "rb");
  if (!probe) throw tool_error(path + ": cannot open: " + std::strerror(errno));
  uint8_t head[4] = {};
  const size_t n = std::fread(head, 1, sizeof head, probe);
  std::fclose(probe);
  return decode(*raw, raw->open_file(path.c_str()), path, tiff_signature(head, n));
}

camera_raw read_camera_raw(const uint8_t* data, size_t size, const std::string& name) {
  auto raw = new_libraw();
  return decode(*raw, raw->open_buffer(const_cast<uint8_t*>(data), size), name,
                tiff_signature(data, size));
}

namespace {

// The file as the Bayer paths read it: a camera raw file through LibRaw,
// anything else through read_input, unscaled; then --crop.
mosaic_input read_mosaic_file(const io_paths& io, const std::optional<raw_layout>& raw) {
  mosaic_input in;
  // Only a regular file can be a camera raw file: LibRaw seeks, and a pipe
  // must not lose the bytes a look at its signature would take.
  struct stat st {};
  if (!raw && stat(io.input.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    FILE* f = std::fopen(io.input.c_str(), "rb");
    uint8_t head[8] = {};
    const size_t n = f ? std::fread(head, 1, sizeof head, f) : 0;
    const bool readable = f && !std::ferror(f);  // else read_input says why
    if (f) std::fclose(f);
    static constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const bool picture = (n == 8 && std::memcmp(head, png_signature, 8) == 0) ||
                         (n >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6');
    if (readable && !picture) {
      in.camera = read_camera_raw(io.input);
      in.image = std::move(in.camera->mosaic);
      // The code stays the file's: the layout a crop leaves is worked out
      // in one place for every kind of input (cropped_mosaic).
      crop_input(io, in.image);
      return in;
    }
  }
  in.image = read_input(io, raw, false);
  return in;
}

}  // namespace

mosaic_input read_mosaic_input(const command_line& args, const io_paths& io,
                               const std::optional<raw_layout>& raw) {
  mosaic_input in = read_mosaic_file(io, raw);
  in.levels = sensor_levels_of(args, in.camera ? in.camera->levels : sensor_levels{});
  return in;
}

}  // namespace tavrix::tool
