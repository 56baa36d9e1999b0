// SPDX-License-Identifier: MIT
// Sensor levels: the pre-pass that maps a Bayer mosaic's sensor values to
// the module's full scale, with a black level per CFA channel, a white
// (saturation) level and white-balance gains.
//
// Per sample v of CFA channel c (red, green on red lines, green on blue
// lines, blue), in exact integer arithmetic:
//   d     = v - black[c]                      (0 when negative)
//   range = white - black[c]                  (at least 1)
//   G     = gain[c] in steps of 1/4096        (the option's value x 4096,
//                                              rounded to nearest)
//   out   = floor((2 d G full + 4096 range) / (2 * 4096 range)),
//           then at most full
// that is d x (G / 4096) x full / range rounded to nearest, halves up, and
// clipped to 0 .. full, where full is 65535 for 16-bit results and 255 for
// 8-bit ones. With black 0, gains 1 and white = the file's maximum M this is
// (2 v full + M) / (2 M), the scaling every reader applies to a file whose
// maximum is below its sample size.
//
// The result depends on v alone within a channel, so the pre-pass computes
// it once per channel and input value, into a table built by exact
// increments (no division per entry), and then maps each sample with one
// table load.
#ifndef TAVRIX_TOOLS_SENSOR_LEVELS_H
#define TAVRIX_TOOLS_SENSOR_LEVELS_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "host/host_image.h"
#include "io/image_files.h"

namespace tavrix::tool {

// CFA channels, in the order of --black-level R,Gr,Gb,B.
enum cfa_channel { cfa_red = 0, cfa_green_red = 1, cfa_green_blue = 2, cfa_blue = 3 };

inline constexpr int gain_one = 4096;  // gains are in steps of 1/4096

struct sensor_levels {
  std::array<int, 4> black{};  // per cfa_channel
  int white = 0;               // 0: the input's declared maximum
  std::array<int, 4> gain{gain_one, gain_one, gain_one, gain_one};  // per cfa_channel
};

// --black-level N | R,Gr,Gb,B, --white-level N, --wb R,G,B.
extern const option_def black_level_option, white_level_option, wb_option;
std::vector<option_def> with_sensor_levels(std::vector<option_def> own);

// The options over `defaults` (a raw file's own levels, or none). Throws
// usage_error for malformed values.
sensor_levels sensor_levels_of(const command_line& args, sensor_levels defaults = {});
bool levels_given(const command_line& args);
// The gains per cfa_channel of the text R,G,B (of option `option`, for
// messages), in steps of 1/4096 from 1 step to 64.
std::array<int, 4> gains_of_text(const std::string& option, const std::string& text);

// The CFA channel of the pixel at column parity x, line parity y of a
// mosaic with the module's Bayer code `fourcc`.
cfa_channel channel_at(uint32_t fourcc, int x, int y);
// The Bayer code of the same colour order with 1 or 2 bytes per sample.
uint32_t bayer_code_with_depth(uint32_t fourcc, int bytes_per_sample);

// One table per CFA channel from input values 0 .. input_max to results
// 0 .. full, for a mosaic of Bayer code `fourcc`, and the same interleaved
// per line parity (entry 2 v + column parity), which the AVX2 path reads
// with one gather per eight samples. Throws tool_error (naming `what`) when
// the white level is not above a black level or beyond input_max.
class level_tables {
 public:
  level_tables(const sensor_levels& levels, uint32_t fourcc, int input_max, int full,
               const std::string& what);

  // Line y, `width` samples of In to Out.
  template <typename In, typename Out>
  void map_line(const In* in, Out* out, int width, int y) const;

  // Highlights: every result at most the white that all channels share,
  // the least of the channels' results for the sensor value `white`, so
  // that a highlight clipped in one channel stays neutral once the gains
  // have put the others above it. Returns that white.
  int clip_to_shared_white(int white);

  // The result for the sensor value v (clamped to the table) of channel c.
  uint16_t result(cfa_channel c, int v) const {
    const std::vector<uint16_t>& t = table_[size_t(c)];
    return t[size_t(std::clamp<int>(v, 0, int(t.size()) - 1))];
  }

  // Whether every table maps v to v (nothing to do for same-depth data).
  bool identity() const;

 private:
  uint32_t fourcc_;
  int full_;
  std::array<std::vector<uint16_t>, 4> table_;
  std::array<std::vector<uint16_t>, 2> line_table_;  // 2 v + parity, one entry of padding
};

// Lines first .. end - 1 of the mosaic `in` (of the tables' code) into `out`
// (same size, 8 or 16 bits) through the tables.
void map_mosaic_lines(const level_tables& tables, const raster& in, host_image& out, int first,
                      int end);

// The mosaic `in` (grey raster, 8 or 16 bits) as a host image of `out_code`
// (a Bayer code of `out_bytes` per sample, same colour order as `in_code`),
// through the pre-pass. Lines are mapped by `threads` concurrent strips.
host_image levelled_mosaic(const raster& in, uint32_t in_code, const sensor_levels& levels,
                           int out_bytes, int threads, const std::string& what);

// The white level the options fall back to: the file's declared maximum
// (raster::max_value; the samples of the Bayer paths are read unscaled and
// only this pre-pass brings them to full scale, once).
int declared_maximum(const raster& in);

}  // namespace tavrix::tool

#endif
