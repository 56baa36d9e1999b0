// SPDX-License-Identifier: MIT
#include "mosaic_input.h"

#include <algorithm>
#include <cstring>

#include "camera/camera_kernels_avx2.h"
#include "tavrix/img_filter.h"

namespace tavrix::gst {
namespace {

// The AVX2 pre-pass rows are tavrix-filter's own (the same bytes by
// construction); they run only where the processor has AVX2, whichever
// module the elements loaded.
bool processor_has_avx2() {
  // Computed once under the language's thread-safe initialisation of statics, so strip threads may
  // make the first call together and later calls, one or more per line, cost a load.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return avx2;
}

// Must run once per process, as the static in mosaic_formats() ensures: a second run would append
// to names again and could move the strings that the first table points into.
std::vector<mosaic_format> make_formats() {
  static const struct {
    const char* stem;
    bayer_layout layout;
  } layouts[] = {{"rggb", bayer_layout::rggb},
                 {"grbg", bayer_layout::grbg},
                 {"gbrg", bayer_layout::gbrg},
                 {"bggr", bayer_layout::bggr}};
  // The names stay alive for the process: the table is built once.
  static std::vector<std::string> names;
  struct depth {
    const char* suffix;
    int bits;
    bool packed;
  };
  static const depth depths[] = {{"", 8, false},      {"10le", 10, false}, {"12le", 12, false},
                                 {"14le", 14, false}, {"16le", 16, false}, {"10p", 10, true},
                                 {"12p", 12, true}};
  // Fill names completely before taking a c_str(): a growing vector moves its strings, and a short
  // string keeps its characters inside the object, so earlier pointers would dangle.
  for (const depth& d : depths)
    for (const auto& l : layouts) names.push_back(std::string(l.stem) + d.suffix);
  std::vector<mosaic_format> formats;
  size_t i = 0;
  for (const depth& d : depths)
    for (const auto& l : layouts) formats.push_back({names[i++].c_str(), l.layout, d.bits, d.packed});
  return formats;
}

}  // namespace

const std::vector<mosaic_format>& mosaic_formats() {
  static const std::vector<mosaic_format> formats = make_formats();
  return formats;
}

// The pointer leads into the static table and stays valid for the process. Unknown names give
// null.
const mosaic_format* find_mosaic_format(const std::string& name) {
  for (const mosaic_format& f : mosaic_formats())
    if (name == f.name) return &f;
  return nullptr;
}

// A RAW10 group is 4 pixels and a RAW12 group 2; a line that ended inside a group would have no
// whole number of bytes.
int width_step(const mosaic_format& f) { return !f.packed ? 1 : f.bits == 10 ? 4 : 2; }

// Packed widths must be multiples of width_step() for the division to be exact: 1920 pixels of
// RAW10 take 1920 * 10 / 8 = 2400 bytes.
int64_t line_bytes(const mosaic_format& f, int width) {
  return f.packed ? int64_t(width) * f.bits / 8 : int64_t(width) * sample_bytes(f);
}

// An 8-bit line of 1922 pixels gets (1922 + 3) / 4 * 4 = 1924 bytes; packed lines stay tight.
int64_t default_stride(const mosaic_format& f, int width) {
  const int64_t tight = line_bytes(f, width);
  return f.packed ? tight : (tight + 3) / 4 * 4;
}

namespace {

// The four letters are the 2x2 cell read row by row, and the order of the names must follow the
// values of bayer_layout.
const char* layout_name(bayer_layout layout) {
  static const char* const names[4] = {"RGGB", "GRBG", "GBRG", "BGGR"};
  return names[int(layout)];
}

}  // namespace

uint32_t bayer_code(bayer_layout layout, int bytes_per_sample) {
  // The header's table lists the code to write first for each layout.
  for (const tavrix_bayer_code& c : tavrix_bayer_codes)
    if (c.bits_per_sample == 8 * bytes_per_sample && std::strcmp(c.layout, layout_name(layout)) == 0)
      return c.fourcc;
  return 0;
}

// For GRBG, (0, 0) is G with R beside it, giving 1; (1, 1) is G with B beside it, giving 2.
int cfa_channel_at(bayer_layout layout, int x, int y) {
  const char* p = layout_name(layout);
  const char here = p[(y & 1) * 2 + (x & 1)];
  if (here == 'R') return 0;
  if (here == 'B') return 3;
  // Green is named by the other colour of its line.
  return p[(y & 1) * 2 + ((x & 1) ^ 1)] == 'R' ? 1 : 2;
}

// Both failures return before identity_ or line_table_ is touched, so a refused set of levels
// leaves the earlier tables as they were.
bool level_tables::build(const sensor_levels& levels, bayer_layout layout, int table_max,
                         int format_max, int full, std::string* why) {
  const int input_max = table_max;
  const int white = levels.white ? levels.white : format_max;
  if (white > input_max) {
    *why = "the white level " + std::to_string(white) + " lies beyond the format's largest value " +
           std::to_string(input_max);
    return false;
  }
  static const char* const names[4] = {"red", "green (red lines)", "green (blue lines)", "blue"};
  std::array<std::vector<uint16_t>, 4> channel;
  for (int c = 0; c < 4; ++c) {
    const int black = levels.black[size_t(c)];
    if (black >= white) {
      *why = "the black level " + std::to_string(black) + " of " + names[c] +
             " is not below the white level " + std::to_string(white);
      return false;
    }
    // Adding half the divisor rounds to nearest. With black 64, white 1023, unity gain and full
    // 65535, v = 512 gives 448 * 65535 / 959 = 30614.9, stored as 30615. The largest product is
    // near 2^51, well inside 64 bits.
    const uint64_t range = uint64_t(white - black) * gain_one;
    const uint64_t step = 2 * uint64_t(levels.gain[size_t(c)]) * uint64_t(full);
    std::vector<uint16_t>& t = channel[size_t(c)];
    t.assign(size_t(input_max) + 1, 0);
    // Entries below black keep the 0 from assign(); entries above white are clipped to full.
    for (int v = black; v <= input_max; ++v) {
      const uint64_t value = (uint64_t(v - black) * step + range) / (2 * range);
      t[size_t(v)] = uint16_t(std::min<uint64_t>(value, uint64_t(full)));
    }
  }
  // Identity needs equal input and output ranges as well as matching entries; 12-bit samples in
  // 16-bit words fail it, since 4095 maps to 65535.
  identity_ = input_max == full;
  for (const auto& t : channel)
    for (size_t v = 0; v < t.size() && identity_; ++v) identity_ = t[v] == v;
  for (int y = 0; y < 2; ++y) {
    std::vector<uint16_t>& t = line_table_[size_t(y)];
    // One entry of padding: the vector rows read two entries per gather.
    t.assign(2 * (size_t(input_max) + 1) + 1, 0);
    for (int p = 0; p < 2; ++p) {
      const std::vector<uint16_t>& c = channel[size_t(cfa_channel_at(layout, p, y))];
      for (size_t v = 0; v < c.size(); ++v) t[2 * v + size_t(p)] = c[v];
    }
  }
  return true;
}

// The line must start at an even column, and y is the line's number in the whole frame, because
// both parities select the channel. Samples index the table unchecked, so none may exceed the
// table_max given to build().
template <typename In, typename Out>
void level_tables::map_line(const In* in, Out* out, int width, int y) const {
  const uint16_t* t = line_table_[size_t(y & 1)].data();
  if constexpr (sizeof(In) == 2) {
    // The vector rows keep the column parity of their steps even.
    if (processor_has_avx2() && width >= 16 && width % 2 == 0) {
      tool::map_levels_line_avx2(t, in, out, width);
      return;
    }
  }
  for (int x = 0; x < width; ++x) out[x] = Out(t[2 * size_t(in[x]) + size_t(x & 1)]);
}

// The template's body is in this file, so each pair of sample types used elsewhere has to be
// instantiated here.
template void level_tables::map_line(const uint8_t*, uint8_t*, int, int) const;
template void level_tables::map_line(const uint8_t*, uint16_t*, int, int) const;
template void level_tables::map_line(const uint16_t*, uint8_t*, int, int) const;
template void level_tables::map_line(const uint16_t*, uint16_t*, int, int) const;

void unpack_line(const uint8_t* packed, size_t readable, uint16_t* out, int width, int bits) {
  if (processor_has_avx2()) {
    // The vector code reports how many pixels it finished; the scalar loops below take the rest of
    // the line from there.
    const int done = tool::unpack_line_avx2(packed, readable, out, width, bits);
    packed += int64_t(done) * bits / 8;
    out += done;
    width -= done;
  }
  // The fifth byte holds the two low bits of each pixel, first pixel lowest: bytes 128 for pixel 1
  // and 12 for the low bits give 512 | 3 = 515.
  if (bits == 10) {
    for (int x = 0; x < width; x += 4, packed += 5) {
      const int low = packed[4];
      for (int k = 0; k < 4; ++k) out[x + k] = uint16_t(packed[k] << 2 | ((low >> (2 * k)) & 3));
    }
  } else {
    // Bytes 0x12, 0x34, 0x56 give 0x126 and 0x345.
    for (int x = 0; x < width; x += 2, packed += 3) {
      const int low = packed[2];
      out[x] = uint16_t(packed[0] << 4 | (low & 15));
      out[x + 1] = uint16_t(packed[1] << 4 | (low >> 4));
    }
  }
}

}  // namespace tavrix::gst
