// SPDX-License-Identifier: MIT
// tavrix-filter mosaic: an RGB picture sampled the way a sensor sees it, as a
// Bayer mosaic in a PNG/PGM, raw, packed RAW10/RAW12 or DNG file.
#include <array>
#include <cmath>
#include <cstring>

#include "camera/packed_raw.h"
#include "camera/sensor_levels.h"
#include "camera/srgb.h"
#include "cli/command_support.h"
#include "host/tool_error.h"
#include "io/tiff_files.h"

namespace tavrix::tool {
namespace {

enum class mosaic_file { png, pgm, raw, packed, dng };

mosaic_file mosaic_file_of(const std::string& path, bool packed) {
  const size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (packed) {
    if (ext == ".raw" || ext == ".bin") return mosaic_file::packed;
    throw usage_error(path + ": --packed writes raw frames (.raw or .bin)");
  }
  if (ext == ".png") return mosaic_file::png;
  if (ext == ".pgm") return mosaic_file::pgm;
  if (ext == ".raw" || ext == ".bin") return mosaic_file::raw;
  if (ext == ".dng") return mosaic_file::dng;
  throw usage_error(path + ": unknown output type '" + ext +
                    "' (mosaic writes .png, .pgm, .raw, .dng, or packed .raw with --packed)");
}

// From CIE XYZ (D65) to linear sRGB: the colour matrix of a camera whose
// colours are those of linear sRGB.
constexpr double xyz_to_srgb[9] = {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108,
                                   0.0415560, 0.0556434,  -0.2040259, 1.0572252};

// The sensor value of linear light `lin` (0..1) through the channel's gain,
// black and white level: the inverse of the sensor-level pre-pass,
// black + lin / gain x (white - black), rounded to nearest and clipped.
uint16_t sensor_value(double lin, int gain, int black, int white, int top) {
  const double v = black + lin * gain_one / gain * (white - black);
  return uint16_t(std::fmin(std::fmax(std::floor(v + 0.5), 0), top));
}

// What the options ask for, checked against each other.
struct mosaic_settings {
  std::string input, output;
  mosaic_file kind = mosaic_file::png;
  std::string pattern;
  int bits = 16;
  int top = 65535;  // 2^bits - 1
  sensor_levels levels;
  // The camera's balance under daylight, which a DNG's colour matrix
  // carries (gain steps per cfa_channel); the as-shot balance by default.
  std::array<int, 4> daylight_gain{};
  bool linear = false;  // decode the picture's sRGB encoding first
};

mosaic_settings mosaic_settings_of(const command_line& args) {
  if (args.positionals().size() != 2)
    throw usage_error("mosaic needs PHOTO and OUTPUT (see 'tavrix-filter mosaic --help')");
  mosaic_settings m;
  m.input = args.positionals()[0];
  m.output = args.positionals()[1];
  const bool packed = args.has("--packed");
  m.kind = mosaic_file_of(m.output, packed);
  m.pattern = args.choice("--bayer", "RGGB", {"RGGB", "GRBG", "GBRG", "BGGR"});
  m.bits = args.whole_number("--bits", packed ? 10 : 16, 8, 16);
  if (m.bits != 8 && m.bits != 10 && m.bits != 12 && m.bits != 14 && m.bits != 16)
    throw usage_error("--bits: expected 8, 10, 12, 14 or 16, got " + std::to_string(m.bits));
  if (packed && m.bits != 10 && m.bits != 12)
    throw usage_error("--packed: MIPI CSI-2 packing is RAW10 or RAW12 (--bits 10 or 12)");
  if (m.kind == mosaic_file::dng && m.bits == 8)
    throw usage_error("--bits: a DNG mosaic holds 10 to 16 bits");
  m.top = (1 << m.bits) - 1;
  m.levels = sensor_levels_of(args);
  if (!m.levels.white) m.levels.white = m.top;
  if (m.levels.white > m.top)
    throw usage_error("--white-level: " + std::to_string(m.levels.white) + " does not fit in " +
                      std::to_string(m.bits) + " bits");
  for (int b : m.levels.black)
    if (b >= m.levels.white)
      throw usage_error("--black-level: " + std::to_string(b) + " is not below the white level " +
                        std::to_string(m.levels.white));
  m.daylight_gain = m.levels.gain;
  if (const auto text = args.value("--daylight-wb")) {
    if (m.kind != mosaic_file::dng)
      throw usage_error("--daylight-wb: only a DNG carries a colour matrix");
    m.daylight_gain = gains_of_text("--daylight-wb", *text);
  }
  // A DNG's mosaic is linear light by definition.
  m.linear = args.has("--linear") || m.kind == mosaic_file::dng;
  return m;
}

// The photograph, an RGB picture whose size the mosaic can take.
raster read_photo(const mosaic_settings& m) {
  raster photo = read_image(m.input, std::nullopt);
  if (photo.channels != 3 || photo.planes != 1)
    throw tool_error(m.input + ": is not an RGB picture; mosaic samples a colour photograph");
  if (photo.width % 2 || photo.height % 2)
    throw tool_error(m.input + ": a Bayer mosaic needs an even width and height; this picture is " +
                     size_text(photo.width, photo.height));
  if (m.kind == mosaic_file::packed && photo.width % packed_group_pixels(m.bits))
    throw tool_error(m.input + ": RAW" + std::to_string(m.bits) + " lines hold groups of " +
                     std::to_string(packed_group_pixels(m.bits)) + " pixels; the width " +
                     std::to_string(photo.width) + " is not a multiple");
  return photo;
}

// Each pixel's sensor value of the one colour of its place.
std::vector<uint16_t> sample_mosaic(const mosaic_settings& m, const raster& photo) {
  const uint32_t mosaic_code_16 = bayer_code_for(m.pattern, 2);
  const int w = photo.width, h = photo.height;
  const double max = declared_maximum(photo);
  std::vector<uint16_t> samples(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const char colour = m.pattern[size_t((y & 1) * 2 + (x & 1))];
      const int rgb = colour == 'R' ? 0 : colour == 'G' ? 1 : 2;
      const size_t at = (size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(rgb);
      const unsigned s = photo.bytes_per_sample == 2
                             ? reinterpret_cast<const uint16_t*>(photo.samples.data())[at]
                             : photo.samples[at];
      const double encoded = s / max;
      const int c = channel_at(mosaic_code_16, x, y);
      samples[size_t(y) * size_t(w) + size_t(x)] =
          sensor_value(m.linear ? srgb_to_linear(encoded) : encoded, m.levels.gain[size_t(c)],
                       m.levels.black[size_t(c)], m.levels.white, m.top);
    }
  return samples;
}

void write_dng(const mosaic_settings& m, int w, int h, std::vector<uint16_t> samples) {
  const uint32_t mosaic_code_16 = bayer_code_for(m.pattern, 2);
  dng_mosaic d;
  d.width = w;
  d.height = h;
  d.samples = std::move(samples);
  d.pattern = m.pattern;
  for (int k = 0; k < 4; ++k)
    d.black[size_t(k)] = m.levels.black[size_t(channel_at(mosaic_code_16, k & 1, k >> 1))];
  d.white = m.levels.white;
  // The camera's colours are linear sRGB divided by its daylight gains,
  // which the colour matrix (calibrated for D65) carries; a grey object
  // under the scene's light reads 1 / gain of the as-shot gains.
  auto neutral_of = [](const std::array<int, 4>& gain) {
    const double g = double(gain_one) / gain[cfa_green_red];
    return std::array<double, 3>{double(gain_one) / gain[cfa_red] / g, 1,
                                 double(gain_one) / gain[cfa_blue] / g};
  };
  const std::array<double, 3> as_shot = neutral_of(m.levels.gain), daylight = neutral_of(m.daylight_gain);
  for (size_t r = 0; r < 3; ++r) {
    d.as_shot_neutral[r] = as_shot[r];
    for (size_t j = 0; j < 3; ++j) d.color_matrix[3 * r + j] = daylight[r] * xyz_to_srgb[3 * r + j];
  }
  write_file(m.output, encode_dng(d, m.output));
}

void write_packed(const mosaic_settings& m, int w, int h, const std::vector<uint16_t>& samples) {
  const int64_t line = packed_line_bytes(w, m.bits);
  std::vector<uint8_t> bytes(size_t(line) * size_t(h));
  for (int y = 0; y < h; ++y)
    pack_line(samples.data() + size_t(y) * size_t(w), bytes.data() + size_t(y) * size_t(line), w,
              m.bits);
  write_file(m.output, bytes);
}

void write_pgm(const mosaic_settings& m, int w, int h, const std::vector<uint16_t>& samples) {
  const std::string header = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" +
                             std::to_string(m.top) + "\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  for (uint16_t s : samples) {
    if (m.bits > 8) bytes.push_back(uint8_t(s >> 8));  // PGM samples are big-endian
    bytes.push_back(uint8_t(s));
  }
  write_file(m.output, bytes);
}

// A PNG of 10 to 14 bits stores its samples scaled up to 16 bits and says
// how many carry data (sBIT), as readers expect; raw files hold them as
// they are.
void write_png_or_raw(const mosaic_settings& m, int w, int h, const std::vector<uint16_t>& samples) {
  const int shift = m.kind == mosaic_file::png && m.bits > 8 ? 16 - m.bits : 0;
  write_options written;
  written.significant_bits = m.bits;
  // A PNG mosaic says what its samples are, so that the demosaic of it
  // marks its picture alike: linear light with --linear, else the
  // picture's own sRGB encoding.
  written.encoding = m.linear ? write_options::encoding::linear : write_options::encoding::display;
  host_image image(bayer_code_for(m.pattern, m.bits == 8 ? 1 : 2), w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint16_t s = uint16_t(samples[size_t(y) * size_t(w) + size_t(x)] << shift);
      if (m.bits == 8)
        image.line(y)[x] = uint8_t(s);
      else
        std::memcpy(image.line(y) + 2 * x, &s, 2);
    }
  write_image(m.output, image, written);
}

int mosaic(const command_line& args) {
  const mosaic_settings m = mosaic_settings_of(args);
  const raster photo = read_photo(m);
  std::vector<uint16_t> samples = sample_mosaic(m, photo);
  const int w = photo.width, h = photo.height;
  switch (m.kind) {
    case mosaic_file::dng:
      write_dng(m, w, h, std::move(samples));
      break;
    case mosaic_file::packed:
      write_packed(m, w, h, samples);
      break;
    case mosaic_file::pgm:
      write_pgm(m, w, h, samples);
      break;
    case mosaic_file::png:
    case mosaic_file::raw:
      write_png_or_raw(m, w, h, samples);
      break;
  }
  return 0;
}

}  // namespace

subcommand mosaic_command() {
  return {"mosaic", "--bayer LAYOUT [options] PHOTO OUTPUT",
          "RGB picture to a Bayer mosaic (PNG/PGM, raw, RAW10/12, DNG)",
          "Samples an RGB picture (PNG or PPM, 8 or 16 bits) the way a sensor with\n"
          "a Bayer filter sees it: each pixel keeps the one colour of its place,\n"
          "divided by the white-balance gain of its channel and mapped to\n"
          "black + value x (white - black), rounded to nearest. Outputs by\n"
          "extension: .png and .pgm (grey, 8 or 16 bits; a PGM's maxval is\n"
          "2^bits - 1, a PNG of 10 to 14 bits says so in sBIT), .raw (8-bit or\n"
          "16-bit little-endian samples; with --packed MIPI CSI-2 RAW10/RAW12\n"
          "lines), .dng (a DNG with the CFA pattern, black and white levels,\n"
          "as-shot neutral and a colour matrix, which LibRaw and `develop` read).\n"
          "A DNG's mosaic is always linear light.",
          with_common({{"--bayer", "LAYOUT", "RGGB, GRBG, GBRG or BGGR (default RGGB)"},
                       {"--bits", "N", "8, 10, 12, 14 or 16 (default 16; 10 with --packed)"},
                       {"--packed", nullptr, "write MIPI CSI-2 RAW10/RAW12 lines (.raw)"},
                       {"--linear", nullptr,
                        "decode the picture's sRGB encoding to linear light first\n"
                        "(what a sensor records; always so for .dng)"},
                       {"--black-level", "N|R,Gr,Gb,B", "sensor value of black (default 0)"},
                       {"--white-level", "N", "sensor value of full scale (default 2^bits - 1)"},
                       {"--wb", "R,G,B",
                        "white-balance gains the developer will apply: each channel\n"
                        "is divided by its gain (default 1,1,1)"},
                       {"--daylight-wb", "R,G,B",
                        "DNG: the camera's balance under daylight D65, which its\n"
                        "colour matrix carries, where --wb is the cast of another\n"
                        "light (default: --wb)"}},
                      false),
          mosaic};
}

}  // namespace tavrix::tool
