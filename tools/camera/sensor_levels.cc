// SPDX-License-Identifier: MIT
#include "camera/sensor_levels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "camera/camera_kernels_avx2.h"
#include "cli/command_support.h"
#include "host/module_host.h"
#include "host/tool_error.h"

namespace tavrix::tool {

const option_def black_level_option{
    "--black-level", "N|R,Gr,Gb,B",
    "Bayer input: sensor value of black, one for all CFA channels or\n"
    "one each for red, green on red lines, green on blue lines, blue\n"
    "(default 0, or the raw file's own)"};
const option_def white_level_option{
    "--white-level", "N",
    "Bayer input: sensor value of saturation (default: the file's\n"
    "maximum: PGM maxval, 2^bits - 1 of packed RAW10/12, the raw file's\n"
    "white level, else the full 8 or 16 bits)"};
const option_def wb_option{"--wb", "R,G,B",
                            "Bayer input: white-balance gains, steps of 1/4096 up to 64\n"
                            "(default 1,1,1, or a raw file's as-shot balance)"};

std::vector<option_def> with_sensor_levels(std::vector<option_def> own) {
  own.push_back(black_level_option);
  own.push_back(white_level_option);
  own.push_back(wb_option);
  return own;
}

namespace {

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

int sensor_value(const std::string& option, const std::string& text) {
  const auto v = parse_integer(text);
  if (!v || *v < 0 || *v > 65535)
    throw usage_error(option + ": expected a sensor value 0..65535, got '" + text + "'");
  return int(*v);
}

// The gain in steps of 1/4096, rounded to nearest.
int gain_steps(const std::string& option, const std::string& text) {
  const auto v = parse_real(text);
  const double steps = v ? std::nearbyint(double(*v) * gain_one) : -1;
  if (!v || !std::isfinite(*v) || steps < 1 || steps > 64 * gain_one)
    throw usage_error(option + ": expected gains from 1/4096 to 64 such as 2.1,1,1.6, got '" +
                      text + "'");
  return int(steps);
}

// The Bayer order "RGGB", "GRBG", "GBRG" or "BGGR" of a module code, from
// the public header's Bayer table.
const char* pattern_of(uint32_t fourcc) {
  for (const tavrix_bayer_code& b : tavrix_bayer_codes)
    if (b.fourcc == fourcc) return b.layout;
  return "GBRG";
}

}  // namespace

bool levels_given(const command_line& args) {
  return args.has("--black-level") || args.has("--white-level") || args.has("--wb");
}

sensor_levels sensor_levels_of(const command_line& args, sensor_levels levels) {
  if (const auto text = args.value("--black-level")) {
    const std::vector<std::string> parts = split_commas(*text);
    if (parts.size() != 1 && parts.size() != 4)
      throw usage_error("--black-level: expected N or R,Gr,Gb,B, got '" + *text + "'");
    for (int c = 0; c < 4; ++c)
      levels.black[size_t(c)] = sensor_value("--black-level", parts[parts.size() == 1 ? 0 : size_t(c)]);
  }
  if (const auto text = args.value("--white-level"))
    levels.white = sensor_value("--white-level", *text);
  if (const auto text = args.value("--wb"); text && *text == "auto") {
    // develop estimates the balance from the mosaic; the levels keep theirs.
    if (args.command() != "develop")
      throw usage_error("--wb auto: only develop estimates the white balance; give R,G,B gains");
  } else if (text) {
    levels.gain = gains_of_text("--wb", *text);
  }
  return levels;
}

std::array<int, 4> gains_of_text(const std::string& option, const std::string& text) {
  const std::vector<std::string> parts = split_commas(text);
  if (parts.size() != 3) throw usage_error(option + ": expected R,G,B gains, got '" + text + "'");
  return {gain_steps(option, parts[0]), gain_steps(option, parts[1]), gain_steps(option, parts[1]),
          gain_steps(option, parts[2])};
}

cfa_channel channel_at(uint32_t fourcc, int x, int y) {
  const char* p = pattern_of(fourcc);
  const char here = p[(y & 1) * 2 + (x & 1)];
  if (here == 'R') return cfa_red;
  if (here == 'B') return cfa_blue;
  // Green: named by the other colour on its line.
  return p[(y & 1) * 2 + ((x & 1) ^ 1)] == 'R' ? cfa_green_red : cfa_green_blue;
}

uint32_t bayer_code_with_depth(uint32_t fourcc, int bytes_per_sample) {
  return bayer_code_for(pattern_of(fourcc), bytes_per_sample);
}

int declared_maximum(const raster& in) {
  return in.max_value > 0 ? in.max_value : full_scale(in.bytes_per_sample);
}

// ---- tables ----

namespace {

// out(v) = floor((2 d G full + R) / (2 R)) with d = v - black, R = 4096 x
// range, clipped to full; built by adding 2 G full to the numerator per
// step and carrying the remainder, so every entry is exact without a
// division.
std::vector<uint16_t> channel_table(int black, int range, int gain, int input_max, int full) {
  std::vector<uint16_t> t(size_t(input_max) + 1, 0);
  const uint64_t r = uint64_t(range) * gain_one, q = 2 * r;
  const uint64_t step = 2 * uint64_t(gain) * uint64_t(full);
  const uint64_t step_q = step / q, step_rem = step % q;
  uint64_t value = 0, rem = r;  // d = 0: floor(R / 2R) = 0, remainder R
  for (int v = black; v <= input_max; ++v) {
    t[size_t(v)] = uint16_t(value < uint64_t(full) ? value : uint64_t(full));
    if (value >= uint64_t(full)) {
      std::fill(t.begin() + v, t.end(), uint16_t(full));
      break;
    }
    value += step_q;
    rem += step_rem;
    if (rem >= q) {
      rem -= q;
      ++value;
    }
  }
  return t;
}

}  // namespace

level_tables::level_tables(const sensor_levels& levels, uint32_t fourcc, int input_max, int full,
                           const std::string& what)
    : fourcc_(fourcc), full_(full) {
  const int white = levels.white ? levels.white : input_max;
  if (white > input_max)
    throw tool_error(what + ": the white level " + std::to_string(white) +
                     " lies beyond the input's largest value " + std::to_string(input_max));
  static const char* const names[4] = {"red", "green (red lines)", "green (blue lines)", "blue"};
  for (int c = 0; c < 4; ++c) {
    const int black = levels.black[size_t(c)];
    if (black >= white)
      throw tool_error(what + ": the black level " + std::to_string(black) + " of " + names[c] +
                       " is not below the white level " + std::to_string(white));
    table_[size_t(c)] = channel_table(black, white - black, levels.gain[size_t(c)], input_max, full);
  }
  for (int y = 0; y < 2; ++y) {
    std::vector<uint16_t>& t = line_table_[size_t(y)];
    t.assign(2 * (size_t(input_max) + 1) + 1, 0);
    for (int p = 0; p < 2; ++p) {
      const std::vector<uint16_t>& channel = table_[channel_at(fourcc, p, y)];
      for (size_t v = 0; v < channel.size(); ++v) t[2 * v + size_t(p)] = channel[v];
    }
  }
}

int level_tables::clip_to_shared_white(int white) {
  int shared = full_;
  for (const auto& t : table_) shared = std::min<int>(shared, t[size_t(std::min<size_t>(size_t(white), t.size() - 1))]);
  for (auto& t : table_)
    for (auto& v : t) v = uint16_t(std::min<int>(v, shared));
  for (auto& t : line_table_)
    for (auto& v : t) v = uint16_t(std::min<int>(v, shared));
  return shared;
}

bool level_tables::identity() const {
  for (const auto& t : table_) {
    if (int(t.size()) != full_ + 1) return false;
    for (size_t v = 0; v < t.size(); ++v)
      if (t[v] != v) return false;
  }
  return true;
}

template <typename In, typename Out>
void level_tables::map_line(const In* in, Out* out, int width, int y) const {
  const uint16_t* t = line_table_[size_t(y & 1)].data();
  int x = 0;
  if constexpr (sizeof(In) == 2) {
    static const bool avx2 = (detect_cpu().features & TAVRIX_CPU_FEATURE_AVX2) != 0;
    // The vector path keeps the column parity of its blocks even.
    if (avx2 && width >= 16 && width % 2 == 0) {
      map_levels_line_avx2(t, in, out, width);
      return;
    }
  }
  for (; x < width; ++x) out[x] = Out(t[2 * size_t(in[x]) + size_t(x & 1)]);
}

template void level_tables::map_line(const uint8_t*, uint8_t*, int, int) const;
template void level_tables::map_line(const uint8_t*, uint16_t*, int, int) const;
template void level_tables::map_line(const uint16_t*, uint8_t*, int, int) const;
template void level_tables::map_line(const uint16_t*, uint16_t*, int, int) const;

// ---- whole mosaics ----

void map_mosaic_lines(const level_tables& tables, const raster& in, host_image& out, int first,
                      int end) {
  const size_t row = size_t(in.width) * size_t(in.bytes_per_sample);
  const bool wide_in = in.bytes_per_sample == 2, wide_out = out.format().bytes_per_sample == 2;
  for (int y = first; y < end; ++y) {
    const uint8_t* src = in.samples.data() + size_t(y) * row;
    uint8_t* dst = out.line(y);
    const auto* src16 = reinterpret_cast<const uint16_t*>(src);
    auto* dst16 = reinterpret_cast<uint16_t*>(dst);
    if (wide_in && wide_out)
      tables.map_line(src16, dst16, in.width, y);
    else if (wide_in)
      tables.map_line(src16, dst, in.width, y);
    else if (wide_out)
      tables.map_line(src, dst16, in.width, y);
    else
      tables.map_line(src, dst, in.width, y);
  }
}

host_image levelled_mosaic(const raster& in, uint32_t in_code, const sensor_levels& levels,
                           int out_bytes, int threads, const std::string& what) {
  const int input_max = in.bytes_per_sample == 2 ? 65535 : 255;
  const int full = out_bytes == 2 ? 65535 : 255;
  const uint32_t out_code = bayer_code_with_depth(in_code, out_bytes);
  sensor_levels l = levels;
  if (!l.white) l.white = declared_maximum(in);
  const level_tables tables(l, in_code, input_max, full, what);
  if (out_bytes == in.bytes_per_sample && tables.identity()) return to_host_image(in, out_code);

  host_image out(out_code, in.width, in.height);
  const std::vector<strip> strips = plan_strips(in.height, threads, 2, 2);
  worker_pool pool(int(strips.size()));
  pool.run(int(strips.size()), [&](int i) {
    map_mosaic_lines(tables, in, out, strips[size_t(i)].first, strips[size_t(i)].end);
  });
  return out;
}

}  // namespace tavrix::tool
