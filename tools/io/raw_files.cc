// SPDX-License-Identifier: MIT
#include "io/raw_files.h"

#include <fcntl.h>
#include <libraw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cli/command_support.h"
#include "host/tool_error.h"
#include "io/camera_file_bounds.h"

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
// level and, where the file gives one, the repeating black pattern. LibRaw
// keeps them unsigned, so a negative level in the file arrives as a huge
// one: it is refused with its value as the file gave it.
int black_at(LibRaw& raw, int x, int y, const std::string& name) {
  const libraw_colordata_t& c = raw.imgdata.color;
  const auto level = [&](unsigned v) {
    if (v > 65535)
      throw tool_error(name + ": the file's black level " + std::to_string(int32_t(v)) +
                       (int32_t(v) < 0 ? " is negative" : " is beyond 16 bits") +
                       "; a black level is a sensor value, 0 to 65535");
    return int64_t(v);
  };
  int64_t black = level(c.black) + level(c.cblack[raw.COLOR(y, x) & 3]);
  const unsigned rows = c.cblack[4], cols = c.cblack[5];
  if (rows && cols && rows * cols <= LIBRAW_CBLACK_SIZE - 6)
    black += level(c.cblack[6 + (unsigned(y) % rows) * cols + unsigned(x) % cols]);
  return int(std::min<int64_t>(black, 65535));
}

// The camera-to-sRGB matrix LibRaw derives from the file's colour matrix
// (the fourth colour of four-colour sensors folded into green); a matrix
// that is not finite or cannot be inverted (the file's rationals with a
// zero denominator, a zero matrix) describes no colours and is refused.
std::array<float, 9> camera_to_srgb(LibRaw& raw, const std::string& name) {
  const libraw_colordata_t& c = raw.imgdata.color;
  const bool four = raw.imgdata.idata.colors == 4;
  std::array<float, 9> m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const float v = c.rgb_cam[i][j] + (four && j == 1 ? c.rgb_cam[i][3] : 0.f);
      if (!std::isfinite(v))
        throw tool_error(name + ": the file's colour matrix is not finite (a rational with a "
                                "zero denominator, or an infinite value)");
      m[size_t(3 * i + j)] = v;
    }
  const double det = double(m[0]) * (double(m[4]) * m[8] - double(m[5]) * m[7]) -
                     double(m[1]) * (double(m[3]) * m[8] - double(m[5]) * m[6]) +
                     double(m[2]) * (double(m[3]) * m[7] - double(m[4]) * m[6]);
  if (!(std::fabs(det) > 1e-6))
    throw tool_error(name + ": the file's colour matrix cannot be inverted (determinant " +
                     std::to_string(det) + "); it describes no camera colours");
  return m;
}

// The temperature of an EXIF light source (the codes of DNG's
// CalibrationIlluminant tags) whose chromaticity is standard; 0 for
// others (fluorescent tubes, flash, "other").
double light_source_kelvin(int code) {
  switch (code) {
    case 17: case 3: return 2856;  // CIE illuminant A, tungsten
    case 24: return 3200;          // ISO studio tungsten
    case 18: return 4874;          // CIE B
    case 23: return 5003;          // D50
    case 20: return 5503;          // D55
    case 21: return 6504;          // D65
    case 19: return 6774;          // CIE C
    case 22: return 7504;          // D75
    default: return 0;
  }
}

bool finite_nonzero(const float m[][3], int rows) {
  bool nonzero = false;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < 3; ++j) {
      if (!std::isfinite(m[i][j])) return false;
      nonzero |= m[i][j] != 0;
    }
  return nonzero;
}

// The file's colour matrices: a DNG's with standard calibration lights,
// else LibRaw's matrix for the camera (calibrated for D65). Three-colour
// sensors only: a fourth colour has no place in the locus.
std::vector<camera_calibration> calibrations_of(LibRaw& raw) {
  std::vector<camera_calibration> out;
  const libraw_colordata_t& c = raw.imgdata.color;
  if (raw.imgdata.idata.colors != 3) return out;
  auto add = [&](const float m[][3], double kelvin) {
    if (kelvin <= 0 || !finite_nonzero(m, 3)) return;
    camera_calibration k;
    k.kelvin = kelvin;
    for (size_t i = 0; i < 3; ++i)
      for (size_t j = 0; j < 3; ++j) k.xyz_to_camera[3 * i + j] = m[i][j];
    out.push_back(k);
  };
  if (raw.imgdata.idata.dng_version != 0)
    for (const libraw_dng_color_t& d : c.dng_color) add(d.colormatrix, light_source_kelvin(d.illuminant));
  if (out.empty()) add(c.cam_xyz, 6504);
  return out;
}

int bits_of_level(int white) {
  int bits = 1;
  while (bits < 16 && (1 << bits) - 1 < white) ++bits;
  return bits;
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
camera_raw decode(LibRaw& raw, int opened, const std::string& name, bool tiff_like,
                  const raw_density& density, int64_t file_size) {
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
  // Checked before LibRaw allocates the sensor's samples: no coding packs
  // more of them into a file of this size.
  if (int64_t(s.raw_width) * s.raw_height > density.most_samples(file_size))
    throw tool_error(name + ": a file of " + std::to_string(file_size) +
                     " bytes cannot hold the " + size_text(s.raw_width, s.raw_height) +
                     " sensor it claims (truncated or damaged)");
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
      out.levels.black[size_t(channel_at(out.fourcc, x, y))] = black_at(raw, x, y, name);
  out.levels.white = c.maximum > 0 && c.maximum <= 65535 ? int(c.maximum) : 65535;
  r.max_value = out.levels.white;
  // Described as what it is: "a 12-bit Bayer camera raw file".
  r.container = "camera raw file";
  r.file_bits = bits_of_level(out.levels.white);
  // As-shot multipliers relative to green; none (or nonsense) keeps 1.
  const float g = c.cam_mul[1];
  if (g > 0 && c.cam_mul[0] > 0 && c.cam_mul[2] > 0) {
    auto steps = [](double gain) {
      return int(std::fmin(std::fmax(std::nearbyint(gain * gain_one), 1), 64 * gain_one));
    };
    const int red = steps(c.cam_mul[0] / g), blue = steps(c.cam_mul[2] / g);
    out.levels.gain = {red, gain_one, gain_one, blue};
  }
  out.camera_to_srgb = camera_to_srgb(raw, name);
  out.calibrations = calibrations_of(raw);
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

// The file mapped for the structure check (pages are read only where the
// check looks).
class mapped_file {
 public:
  explicit mapped_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw tool_error(path + ": cannot open: " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      size_ = size_t(st.st_size);
      void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      data_ = p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p);
    }
    close(fd);
    if (!data_) size_ = 0;
  }
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  ~mapped_file() {
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Decoding may still run out of memory (a large legitimate sensor under a
// low limit): the message names the file.
template <class Decode>
camera_raw named_on_failure(const std::string& name, Decode decode_file) {
  try {
    return decode_file();
  } catch (const std::bad_alloc&) {
    throw tool_error(name + ": out of memory decoding the camera raw file");
  }
}

}  // namespace

camera_raw read_camera_raw(const std::string& path) {
  return named_on_failure(path, [&] {
    auto raw = new_libraw();
    const mapped_file file(path);
    const raw_density density = check_camera_file(file.data(), file.size(), path);
    return decode(*raw, raw->open_file(path.c_str()), path,
                  tiff_signature(file.data(), file.size()), density, int64_t(file.size()));
  });
}

camera_raw read_camera_raw(const uint8_t* data, size_t size, const std::string& name) {
  return named_on_failure(name, [&] {
    auto raw = new_libraw();
    const raw_density density = check_camera_file(data, size, name);
    return decode(*raw, raw->open_buffer(const_cast<uint8_t*>(data), size), name,
                  tiff_signature(data, size), density, int64_t(size));
  });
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
