// SPDX-License-Identifier: MIT
// Raw-domain corrections of the sensor-level pre-pass: defect pixels and
// lens shading, applied to the sensor values of a Bayer mosaic before the
// level tables map them to full scale.
//
// Per sample v at column x, line y (the mosaic's own coordinates), in this
// order, reading only input values, so that lines and strips may be done
// in any order:
//
// 1. Defects. The same-colour neighbours of (x, y) are the eight samples at
//    (x + 2i, y + 2j), i, j in -1..1, not both 0, and, of a green, the four
//    greens at (x +- 1, y +- 1); a neighbour beyond the mosaic's edge is its
//    mirror image through (x, y) (x - 2 for x + 2, ...), or (x, y) itself
//    where that lies beyond the other edge too. A sample is defective when
//    a defect list names it (the DNG bad-pixel opcodes) or, with automatic
//    detection, when it is an isolated outlier among its own colour that
//    the samples around it do not follow. With the root level of a sample,
//    sqrt(max(v - black, 0) / range) of its channel's black and range
//    (range = white - black) in double precision (the square root makes
//    sensor noise about equally large at every level), and, for a sample
//    at (x, y), hi, lo and mid the largest, least and median root levels of
//    its same-colour neighbours (the median of an even count the mean of
//    the middle two):
//      hot:  level - hi > min(defect_hot_margin_most, defect_hot_margin +
//            defect_hot_spread x (hi - lo)), or defect_clipped_hot_margin
//            for a sample at or above white (v - black >= range);
//      dead: lo - level > defect_dead_margin, or defect_black_dead_margin
//            for a sample at or below black (v - black <= 0);
//    and the adjacent samples do not follow it. The rise of the sample is
//    level - mid (dead: mid - level); that of each of its eight adjacent
//    samples a = (x + i, y + j), any colour, mirrored likewise, is a's
//    level less the median of a's own same-colour neighbours (mirrored
//    through a, leaving out (x, y) itself), likewise reversed for a dead
//    one. Every adjacent rise is below defect_shared_excursion x the
//    sample's rise (defect_clipped_excursion for a sample clipped at white
//    or black), and, for a clipped sample, of each opposite pair (i, j),
//    (-i, -j) one at least is below defect_line_excursion x its rise (an
//    adjacent sample with no such neighbour counts as following).
//    A detail of the picture, however small, reaches the adjacent samples
//    of the other colours too (a dot, a one-sample line through the
//    sample, whose two sides a pair sees); the median takes no notice of
//    the few neighbours on such a line; a hot or dead sample stands alone.
//    A sample clipped at white among neighbours well below it, or at black
//    among neighbours well above it, is the sensor's rather than the
//    light's (light that clips one sample spreads to the next), so it
//    needs a smaller margin; an unclipped outlier needs the wider one.
//    A defective sample is replaced so that the texture the other colours
//    show through it passes on. With gh = |v(x - 2, y) - v(x + 2, y)| +
//    |v(x - 1, y) - v(x + 1, y)| and gv likewise along y (mirrored as
//    above), where 8 min(gh, gv) < max(gh, gv) (a sharp edge along the
//    smoother axis) it becomes, along that axis with samples a(k) at
//    distance k, (2 (a(-2) + a(2)) + a(-1) + a(1) - a(-3) - a(3) + 2) >> 2;
//    elsewhere it is taken from its four nearest same-colour neighbours n
//    (of a green the diagonal greens (x -+ 1, y -+ 1), of a red or blue
//    (x -+ 2, y), (x, y -+ 2)), robust to one of them being an outlier too:
//    with G(p) the sum of the four samples adjacent to p along the axes
//    (mirrored through p) and t1 <= t2 the middle two of 4 v(n) - G(n),
//    sorted, (2 G(x, y) + t1 + t2 + 4) >> 3. The shifts floor; the result
//    is held to the sample type's range. A sample a defect list names is
//    replaced so where no other sample within 3 of it in x and y is named
//    (all that the replacement reads); else, so that a bad line or area
//    does not fill itself, by the rounded mean of the middle two (sorted)
//    of its same-colour neighbours that are not named, the median of an
//    odd count; it stays where all of them are.
// 2. Shading. g is the product of the gains of every gain map that covers
//    (x, y) (DNG GainMap semantics, see gain_map, each product rounded to
//    single precision); with d = max(v - black, 0) the sample becomes
//    black + min(range, round(d x g)), rounding to nearest, halves away
//    from zero, in double precision.
// The level tables then map the result (their clip to the white all
// channels share keeps clipped areas neutral).
#ifndef TAVRIX_TOOLS_CAMERA_RAW_CORRECTIONS_H
#define TAVRIX_TOOLS_CAMERA_RAW_CORRECTIONS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::tool {

// A gain map as the DNG GainMap opcode defines it, in the coordinates of a
// frame (the sensor's image area, frame_width x frame_height, in which the
// mosaic's (0, 0) lies at (frame_x, frame_y)): it covers the pixels of
// lines top .. bottom - 1 and columns left .. right - 1 whose offsets from
// (top, left) are multiples of row_pitch and col_pitch. The map holds
// points_v x points_h gains (plane 0; further planes of a map are for
// multi-plane images and not used); point (i, j) lies at the normalised
// position (origin_v + i spacing_v, origin_h + j spacing_h), where the frame
// spans 0..1 in each direction and its pixel of line r, column c lies at
// ((r + 0.5) / frame_height, (c + 0.5) / frame_width). The gain of a pixel
// is interpolated bilinearly between the four points around it, positions
// beyond the outer points taking the outer points' values: first along the
// map's columns for the pixel's line, then along that line for its column.
struct gain_map {
  int frame_x = 0, frame_y = 0, frame_width = 1, frame_height = 1;
  int top = 0, left = 0, bottom = 0, right = 0;
  int row_pitch = 1, col_pitch = 1;
  int points_v = 1, points_h = 1;
  double spacing_v = 1, spacing_h = 1, origin_v = 0, origin_h = 0;
  std::vector<float> gains;  // points_v x points_h, line after line
  // The interpolation along a line of the map's columns for each mosaic
  // column, the same for every line: built once by prepare_shading for a
  // mosaic of `columns_for` samples a line, else worked out line by line.
  struct column_weight {
    int j0, j1;
    double t;
  };
  std::vector<column_weight> columns;
  int columns_for = 0;
};

// In the coordinates of a frame in which the mosaic's (0, 0) lies at
// (frame_x, frame_y).
struct defect_list {
  int frame_x = 0, frame_y = 0;
  std::vector<std::array<int, 2>> points;  // (line, column)
  std::vector<std::array<int, 4>> rects;   // top, left, bottom, right (exclusive)
  std::optional<int> constant;             // samples of exactly this value are defective
  bool empty() const { return points.empty() && rects.empty() && !constant; }
};

// The automatic detector's margins, in root levels (a sensor's noise is
// about 0.01 there at full scale, 0.03 at black): for samples within the
// range, on flat areas and growing with the neighbours' spread to at most
// defect_hot_margin_most, so that the single-sample spikes of real
// photographs, which sit in busy areas, stay; and for samples clipped at
// white or black. Then the share of the sample's rise
// that an adjacent sample may reach before the rise counts as the
// picture's own (for unclipped and clipped samples), and that both of an
// opposite pair may reach (a line through a clipped sample).
inline constexpr double defect_hot_margin = 0.15;
inline constexpr double defect_hot_spread = 1.5;
inline constexpr double defect_hot_margin_most = 0.4;
inline constexpr double defect_dead_margin = 0.15;
inline constexpr double defect_clipped_hot_margin = 0.05;
inline constexpr double defect_black_dead_margin = 0.1;
inline constexpr double defect_shared_excursion = 0.2;
inline constexpr double defect_clipped_excursion = 0.45;
inline constexpr double defect_line_excursion = 0.25;

struct raw_corrections {
  bool auto_defects = false;
  // Per CFA place (index 2 (y & 1) + (x & 1)): green; the layout's.
  std::array<bool, 4> green_place{false, true, true, false};
  defect_list defects;
  std::vector<gain_map> maps;
  bool any() const { return auto_defects || !defects.empty() || !maps.empty(); }
};

// The mosaic being corrected: `width` x `height` samples of In, line y at
// data + y x width; black and range per CFA place (index 2 (y & 1) + (x & 1)).
template <typename In>
struct mosaic_view {
  const In* data;
  int width, height;
  std::array<int, 4> black, range;
  const In* line(int y) const { return data + size_t(y) * size_t(width); }
};

// What a line's corrections did, summed over a frame.
struct correction_counts {
  long long defects = 0;  // samples replaced
  long long shaded = 0;   // samples that received a gain
  double defect_ms = 0, shading_ms = 0;
  void add(const correction_counts& o) {
    defects += o.defects;
    shaded += o.shaded;
    defect_ms += o.defect_ms;
    shading_ms += o.shading_ms;
  }
};

// Builds every map's column weights for mosaics `width` samples wide (the
// same results, fewer divisions a sample).
void prepare_shading(raw_corrections& c, int width);

// Per CFA place: black and range, and the least excesses over (or short
// of) a sample's eight same-colour neighbours at distance 2, less black, that the
// detector's margins need (clipped_hot for a sample at or above white,
// black_dead for one at or below black).
struct defect_screen_limits {
  uint16_t black, range, hot, clipped_hot, dead, black_dead;
};

// The corrections of lines first .. end - 1 of one mosaic, planned once:
// which of them are on, the defect screen's limits, the defect list's
// places line by line, and the buffers of a line. One object per thread.
template <typename In>
class line_corrector {
 public:
  line_corrector(const raw_corrections& c, const mosaic_view<In>& m, int first, int end);
  // Line y (first <= y < end) corrected into `out` (width samples).
  void correct(int y, In* out, correction_counts& counts);

 private:
  void mend_defects(int y, const In* in, In* out, correction_counts& counts);
  void shade(int y, In* out, correction_counts& counts);

  bool named(int x, int y) const;
  int listed_replacement(int x, int y) const;

  const raw_corrections& c_;
  mosaic_view<In> m_;
  bool listed_, constant_;
  std::array<defect_screen_limits, 4> limits_{};  // per CFA place
  // 1 for every sample that the list's points and rectangles name, line
  // after line, of the lines index_first_ .. first - 3 .. end + 2 (within
  // the mosaic), which the replacements of the lines' samples reach.
  int index_first_ = 0;
  std::vector<uint8_t> listed_places_;
  std::vector<uint8_t> flags_;
  std::vector<float> gain_, map_row_;
  std::vector<uint8_t> covered_;  // 1 where a map covers the column
};

// Line y corrected into `out` (width samples): one line_corrector's work.
template <typename In>
void correct_line(const raw_corrections& c, const mosaic_view<In>& m, int y, In* out,
                  correction_counts& counts);

// The four gain maps (one per CFA place) that flatten the flat-field frame
// `flat` (a mosaic of the size of the one corrected, with its black levels
// and ranges; the maps' frame is the mosaic itself): the frame is
// averaged per CFA place over cells of `cell` x `cell` quads; each map point
// sits at its cell's centre and holds the brightest cell mean of its place
// divided by its own, so that the brightest part of the frame keeps its
// values; a ring of points outside the cells extrapolates the means
// linearly (gain 1 where a mean falls below 1/64 of the brightest). Throws tool_error naming `what` for a frame without light.
template <typename In>
std::vector<gain_map> flat_field_maps(const mosaic_view<In>& flat, int cell, const std::string& what);

}  // namespace tavrix::tool

#endif
