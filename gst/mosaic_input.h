// SPDX-License-Identifier: MIT
// The mosaics tavrixdemosaic reads: GStreamer's video/x-bayer formats, the
// MIPI CSI-2 packed lines of this plugin's own format names, and grey
// video/x-raw frames whose colour order a property gives; and the
// sensor-level pre-pass that brings them to the depth a filter takes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrix::gst {

enum class bayer_layout { rggb = 0, grbg = 1, gbrg = 2, bggr = 3 };

struct mosaic_format {
  const char* name;     // the caps' format string ("rggb", "rggb12le", "rggb10p")
  bayer_layout layout;
  int bits;             // significant bits: 8, 10, 12, 14, 16
  bool packed;          // MIPI CSI-2 RAW10 (4 pixels in 5 bytes) or RAW12 (2 in 3)
};

// Every video/x-bayer format the element reads, 8-bit ones first.
const std::vector<mosaic_format>& mosaic_formats();
const mosaic_format* find_mosaic_format(const std::string& name);

// Bytes per sample in memory of an unpacked mosaic.
inline int sample_bytes(const mosaic_format& f) { return f.bits > 8 ? 2 : 1; }
// Bytes of one line without padding.
int64_t line_bytes(const mosaic_format& f, int width);
// The width a packed line needs to be a multiple of (1 when unpacked).
int width_step(const mosaic_format& f);
// The line stride GStreamer assumes without a video meta (lines of 8- and
// 16-bit mosaics rounded up to 4 bytes, as the Bayer elements lay them out).
int64_t default_stride(const mosaic_format& f, int width);

// The module's Bayer code of a layout at 1 or 2 bytes per sample.
uint32_t bayer_code(bayer_layout layout, int bytes_per_sample);

// CFA channels in the order red, green on red lines, green on blue lines,
// blue.
int cfa_channel_at(bayer_layout layout, int x, int y);

inline constexpr int gain_one = 4096;  // gains are in steps of 1/4096

struct sensor_levels {
  std::array<int, 4> black{};  // per CFA channel
  int white = 0;               // 0: 2^bits - 1 of the format
  std::array<int, 4> gain{gain_one, gain_one, gain_one, gain_one};
  bool operator==(const sensor_levels&) const = default;
};

// Per sample v of CFA channel c, in exact integer arithmetic (tavrix-filter's
// pre-pass, so that the same options give the same bytes):
//   d = max(v - black[c], 0), range = white - black[c], G = gain[c]
//   out = min(floor((2 d G full + 4096 range) / (2 * 4096 range)), full)
// with full 255 or 65535 for the filter's depth. Built once per stream (and
// when a level changes), one table per line parity interleaved by column
// parity, so that each sample costs one load.
class level_tables {
 public:
  // Empty until built; why() says what is wrong when build() fails.
  // Samples 0 .. table_max (255, or 65535 for 16-bit words, whatever
  // their significant bits); a white level of 0 stands for format_max.
  bool build(const sensor_levels& levels, bayer_layout layout, int table_max, int format_max,
             int full, std::string* why);
  bool identity() const { return identity_; }

  template <typename In, typename Out>
  void map_line(const In* in, Out* out, int width, int y) const;

 private:
  std::array<std::vector<uint16_t>, 2> line_table_;  // entry 2 v + column parity
  bool identity_ = false;
};

// One RAW10 or RAW12 line of `width` pixels (whole groups) to samples
// 0 .. 2^bits - 1; `readable` bytes from `packed` may be read (the vector
// rows load 32 bytes a step).
void unpack_line(const uint8_t* packed, size_t readable, uint16_t* out, int width, int bits);

}  // namespace tavrix::gst
