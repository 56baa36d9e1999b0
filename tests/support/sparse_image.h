// SPDX-License-Identifier: MIT
// Images for records that reach gigabytes: lines far apart (pitch
// INT32_MIN, negative pitches whose line offsets come near the 32-bit
// limit), lines longer than 2^31 bytes, every line on the same bytes
// (pitch 0).
//
// The image's whole extent, plus 2^33 bytes on both sides, is reserved
// inaccessible (an offset wrapped in 32 bits lands in it and faults), and
// only the row bytes of the lines a filter may touch are made accessible,
// with the rest of their pages filled with a canary. A row longer than
// `alias_above` bytes has its own memory only for `edge_pixels` pixels at
// each end; its middle is a window onto one small tile shared by every such
// row of the image, so a line of 2^31 bytes costs a few megabytes. A filter
// may then run over the whole image, and its results are known only at the
// rows' ends: compare those with a model run on narrow images cut from them
// (window()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/address_space.h"
#include "support/guarded_image.h"
#include "support/test_rng.h"
#include "tavrix/img_filter.h"

namespace tavrix::test {

struct sparse_layout {
  int32_t width = 0;
  int32_t height = 0;
  int bytes_per_pixel = 1;  // of one pixel in one plane
  int planes = 1;
  int32_t pitch = 0;         // any value: 0, negative, INT32_MIN
  int32_t plane_offset = 0;  // between planes
  int lines_above = 0;       // accessible lines -lines_above .. -1
  int lines_below = 0;       // accessible lines h .. h + lines_below - 1
  int start_shift = 0;       // line 0 of plane 0 this many bytes after a page start
  int32_t edge_pixels = 2048;               // own memory at both ends of an aliased row
  size_t alias_above = size_t(1) << 20;     // rows longer than this are aliased

  int64_t row_bytes() const { return int64_t(width) * bytes_per_pixel; }
  bool aliased() const { return size_t(row_bytes()) > alias_above; }
  std::string describe() const;
};

class sparse_image {
 public:
  sparse_image(const sparse_layout& layout, uint32_t fourcc);

  const sparse_layout& layout() const { return layout_; }
  image_buffer record(uint32_t flags = 0) const;
  // Line y of plane k (y may reach the extra lines), offsets in 64 bits.
  uint8_t* line(int y, int plane = 0) const;

  // Random bytes in every accessible row byte (aliased middles: the tile).
  void fill_random(test_rng& rng);
  // The canary bytes of the accessible pages outside every row, unchanged?
  // Returns the first changed address's distance from line 0, or -1.
  int64_t first_canary_change() const;

  // A guarded image of `n` pixels per line holding columns x0 .. x0 + n - 1
  // of every accessible line and plane (x0 + n within the row's own memory
  // at either end when the rows are aliased), with the same height, extra
  // lines and plane count; its pitch and plane offset are its own.
  std::unique_ptr<guarded_image> window(int32_t x0, int32_t n) const;
  // Some two rows share bytes.
  bool rows_overlap() const;

  // Every accessible byte (the tile, then the own pages), to restore the
  // image or compare runs.
  std::vector<uint8_t> snapshot() const;
  void restore(const std::vector<uint8_t>& bytes);

  // The windows at the two ends of the rows: columns 0 .. n - 1, and the
  // last n (or n - 1, so that the window starts on an even column and keeps
  // the Bayer phase of its columns).
  int32_t right_window_start(int32_t n) const;
  // Compares the ends of lines 0 .. rows - 1 of every plane that no other
  // row overlaps (with overlapping rows, which line wrote a byte last is not
  // for this test to know) with the same lines of the two windows after a
  // model ran on them: the first `n` columns with the left window's, the
  // last `n` with the right window's. "" when they agree.
  std::string compare_ends(const guarded_image& left, const guarded_image& right, int rows,
                           int32_t n) const;
  // First line (of plane 0.. planes-1, line 0 .. rows-1) where columns
  // x0 .. x0 + n - 1 differ from columns wx0 .. of the window image, as a
  // message, or "" when equal.
  std::string compare_columns(int32_t x0, int32_t n, const guarded_image& win, int32_t wx0,
                              int rows) const;

 private:
  struct span {
    int64_t lo, hi;  // relative to line 0 of plane 0
  };
  std::vector<span> rows() const;
  std::vector<span> private_spans() const;  // page-rounded later
  bool covered_once(span s) const;           // by exactly one row
  std::string compare_line(int32_t x0, int32_t n, const guarded_image& win, int32_t wx0, int y,
                           int k) const;

  sparse_layout layout_;
  uint32_t fourcc_;
  std::unique_ptr<address_reservation> space_;
  std::unique_ptr<shared_tile> tile_;
  uint8_t* origin_ = nullptr;  // line 0 of plane 0
  std::vector<span> pages_;    // the private pages, relative to origin_
  std::vector<uint8_t> canary_;  // their first contents, page range after page range
  std::vector<uint8_t> snapshot_of_pages() const;
};

}  // namespace tavrix::test
