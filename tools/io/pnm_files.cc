// SPDX-License-Identifier: MIT
// Binary PGM (P5) and PPM (P6), maxval up to 65535.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "host/tool_error.h"
#include "io/file_formats.h"

namespace tavrix::tool {
namespace {

int bits_of(int max_value) {
  int bits = 1;
  while (bits < 16 && (1 << bits) - 1 < max_value) ++bits;
  return bits;
}

// A sample above the declared maximum has no meaning on the file's scale.
void check_max_value(const std::string& path, const raster& r) {
  if (r.max_value == full_scale(r.bytes_per_sample)) return;
  for (size_t i = 0, n = sample_count(r); i < n; ++i)
    if (sample_at(r, i) > uint32_t(r.max_value))
      throw tool_error(path + ": sample " + std::to_string(sample_at(r, i)) + " at pixel " +
                       std::to_string(i / size_t(r.channels)) + " exceeds the file's maxval " +
                       std::to_string(r.max_value));
}

struct pnm_cursor {
  const std::vector<uint8_t>& bytes;
  size_t pos = 2;

  void skip_blanks_and_comments() {
    while (pos < bytes.size()) {
      if (bytes[pos] == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      } else if (std::isspace(bytes[pos])) {
        ++pos;
      } else {
        return;
      }
    }
  }

  // A decimal field of the header, or -1 when there is none. Every digit
  // is read (a field stops at the first non-digit), the value held at 2^40
  // and above, which is too large for any field.
  int64_t number() {
    skip_blanks_and_comments();
    int64_t v = -1;
    while (pos < bytes.size() && std::isdigit(bytes[pos]))
      v = std::min<int64_t>((v < 0 ? 0 : v * 10) + (bytes[pos++] - '0'), int64_t(1) << 40);
    return v;
  }
};

}  // namespace

raster read_pnm(const std::string& path, const std::vector<uint8_t>& bytes) {
  const bool colour = bytes[1] == '6';
  pnm_cursor in{bytes};
  const int64_t width = in.number(), height = in.number(), maxval = in.number();
  if (width < 0 || height < 0 || maxval < 0 || in.pos >= bytes.size() ||
      !std::isspace(bytes[in.pos]))
    throw tool_error(path + ": malformed PGM/PPM header");
  if (maxval < 1 || maxval > 65535)
    throw tool_error(path + ": PGM/PPM maxval " + std::to_string(maxval) +
                     " is outside 1..65535");
  ++in.pos;  // the one blank that ends the header
  raster r;
  r.max_value = int(maxval);
  r.container = colour ? "PPM" : "PGM";
  r.channels = colour ? 3 : 1;
  check_dimensions(path, width, height, r.channels);
  r.width = int(width);
  r.height = int(height);
  r.bytes_per_sample = maxval > 255 ? 2 : 1;
  const size_t need = size_t(width * height * r.channels * r.bytes_per_sample);
  const size_t have = bytes.size() - in.pos;
  if (have < need)
    throw tool_error(path + ": truncated " + (colour ? "PPM" : "PGM") + ": the header announces " +
                     std::to_string(width) + "x" + std::to_string(height) + ", which needs " +
                     std::to_string(need) + " bytes of pixels, the file holds " +
                     std::to_string(have));
  r.samples.assign(bytes.begin() + long(in.pos), bytes.begin() + long(in.pos + need));
  if (r.bytes_per_sample == 2)  // PGM/PPM samples are big-endian
    for (size_t i = 0; i < need; i += 2) std::swap(r.samples[i], r.samples[i + 1]);
  check_max_value(path, r);
  r.file_bits = bits_of(r.max_value);
  return r;
}

void write_pnm(output_file& file, const picture_lines& p) {
  const std::string header = std::string(p.channels == 3 ? "P6" : "P5") + "\n" +
                             std::to_string(p.width) + " " + std::to_string(p.height) + "\n" +
                             (p.bytes_per_sample == 2 ? "65535" : "255") + "\n";
  file.write(header.data(), header.size());
  const size_t line_bytes = size_t(p.width) * p.channels * p.bytes_per_sample;
  std::vector<uint8_t> big_endian(p.bytes_per_sample == 2 ? line_bytes : 0);
  for (int y = 0; y < p.height; ++y) {
    const uint8_t* line = p.line(y);
    if (p.bytes_per_sample == 1) {
      file.write(line, line_bytes);
      continue;
    }
    for (size_t i = 0; i < line_bytes; i += 2) {
      big_endian[i] = line[i + 1];
      big_endian[i + 1] = line[i];
    }
    file.write(big_endian.data(), line_bytes);
  }
}

}  // namespace tavrix::tool
