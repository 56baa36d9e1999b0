// SPDX-License-Identifier: MIT
#include "support/sparse_image.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace tavrix::test {
namespace {

// A wrapped 32-bit offset is off by a multiple of 2^32: twice that on both
// sides stays reserved.
constexpr int64_t margin = int64_t(1) << 33;
// A row of 2^31 bytes runs over the tile 512 times, so a byte written in an aliased middle shows
// up again every 4 MiB along the row and in the other rows too.
constexpr size_t tile_bytes = size_t(4) << 20;


int64_t page_down(int64_t a) { return a - (a % int64_t(page_size()) + int64_t(page_size())) % int64_t(page_size()); }
int64_t page_up(int64_t a) { return page_down(a + int64_t(page_size()) - 1); }

}  // namespace

std::string sparse_layout::describe() const {
  std::ostringstream os;
  os << width << "x" << height << " bpp=" << bytes_per_pixel << " planes=" << planes
     << " pitch=" << pitch << " plane_offset=" << plane_offset << " above=" << lines_above
     << " below=" << lines_below << " shift=" << start_shift << (aliased() ? " aliased" : "");
  return os.str();
}

// Lists the rows plane by plane and line by line, extra lines included, which is not address order
// when the pitch is negative; callers that need address order sort the result.
std::vector<sparse_image::span> sparse_image::rows() const {
  std::vector<span> v;
  const sparse_layout& l = layout_;
  for (int k = 0; k < l.planes; ++k)
    for (int y = -l.lines_above; y < l.height + l.lines_below; ++y) {
      const int64_t at = int64_t(y) * l.pitch + int64_t(k) * l.plane_offset;
      v.push_back({at, at + l.row_bytes()});
    }
  return v;
}

std::vector<sparse_image::span> sparse_image::private_spans() const {
  std::vector<span> v;
  const int64_t edge = int64_t(layout_.edge_pixels) * layout_.bytes_per_pixel;
  for (const span& r : rows()) {
    // A row no longer than its two ends together is listed whole, as the ends would otherwise
    // overlap.
    if (!layout_.aliased() || r.hi - r.lo <= 2 * edge) {
      v.push_back(r);
    } else {
      v.push_back({r.lo, r.lo + edge});
      v.push_back({r.hi - edge, r.hi});
    }
  }
  return v;
}

sparse_image::sparse_image(const sparse_layout& layout, uint32_t fourcc)
    : layout_(layout), fourcc_(fourcc) {
  // The layout must give at least one row, because the extent starts from all[0].
  const std::vector<span> all = rows();
  int64_t lo = all[0].lo, hi = all[0].hi;
  for (const span& r : all) {
    lo = std::min(lo, r.lo);
    hi = std::max(hi, r.hi);
  }
  const int64_t ps = int64_t(page_size());
  // The two extra pages make up for what page_up and start_shift add to the origin, so the upper
  // margin stays full for shifts of up to a page.
  space_ = std::make_unique<address_reservation>(size_t(hi - lo + 2 * margin + 2 * ps));
  // Line 0 sits start_shift bytes after a page start, the lowest row at
  // least `margin` bytes into the reservation.
  const int64_t at = page_up(margin - lo) + layout_.start_shift;
  origin_ = space_->begin() + at;
  if (layout_.aliased()) {
    tile_ = std::make_unique<shared_tile>(tile_bytes);
    // Maps whole rows to the tile first; the loop below then gives the ends their own pages. In
    // the other order the tile would cover those pages.
    for (const span& r : all) space_->make_aliased(origin_ + r.lo, size_t(r.hi - r.lo), *tile_);
  }
  for (const span& r : private_spans()) {
    // Rounding is done on offsets into the reservation, since origin_ itself is start_shift bytes
    // off a page start. With a shift of 100 and 4096-byte pages, a row 0 .. 200 gets the range
    // -100 .. 3996.
    const int64_t a = page_down(at + r.lo) - at, b = page_up(at + r.hi) - at;
    space_->make_private(origin_ + a, size_t(b - a));
    pages_.push_back({a, b});
  }
  // The canary: noise chosen by the page's place, so that pages listed
  // twice (rows on the same bytes) get the same bytes. Kept for the check.
  for (const span& p : pages_)
    fill_noise(origin_ + p.lo, size_t(p.hi - p.lo), uint64_t(p.lo) * 0x9E3779B97F4A7C15ull);
  // Taken only after every fill: page ranges may overlap in part, and there the last fill decides
  // the bytes.
  canary_ = snapshot_of_pages();
}

image_buffer sparse_image::record(uint32_t flags) const {
  image_buffer b{};
  b.fourcc = fourcc_;
  b.width = layout_.width;
  b.height = layout_.height;
  b.pitch = layout_.pitch;
  std::memset(b.reserved, 0xA7, sizeof b.reserved);
  b.data = origin_;
  b.plane_offset = layout_.plane_offset;
  b.flags = flags;
  return b;
}

uint8_t* sparse_image::line(int y, int plane) const {
  return origin_ + int64_t(y) * layout_.pitch + int64_t(plane) * layout_.plane_offset;
}

// Fills the private spans and not pages_, which would overwrite the canary between the rows. Each
// span draws one seed, so the layout decides how far the rng advances.
void sparse_image::fill_random(test_rng& rng) {
  if (tile_) fill_noise(tile_->data(), tile_->size(), rng.bits64());
  for (const span& r : private_spans()) fill_noise(origin_ + r.lo, size_t(r.hi - r.lo), rng.bits64());
}

// Walks each page range with `i` as the first byte not yet accounted for, skipping row bytes. For
// the range -100 .. 3996 with the one row 0 .. 200, it compares -100 .. 0 and then 200 .. 3996.
// Ranges are taken in the order of pages_, so the change reported first need not be the one at the
// lowest address.
int64_t sparse_image::first_canary_change() const {
  std::vector<span> r = rows();
  std::sort(r.begin(), r.end(), [](const span& a, const span& b) { return a.lo < b.lo; });
  const uint8_t* want = canary_.data();
  for (const span& p : pages_) {
    // The gaps between rows, in address order, compared with the canary.
    const auto gap = [&](int64_t lo, int64_t hi) -> int64_t {
      // An empty gap counts as unchanged. Past this line a difference is certain, which is what
      // ends the loop below.
      if (lo >= hi || std::memcmp(origin_ + lo, want + (lo - p.lo), size_t(hi - lo)) == 0) return -1;
      while (origin_[lo] == want[lo - p.lo]) ++lo;
      return lo;
    };
    int64_t i = p.lo;
    for (const span& row : r) {
      if (row.hi <= i) continue;
      if (row.lo >= p.hi) break;
      if (const int64_t at = gap(i, std::min(row.lo, p.hi)); at >= 0) return at;
      i = std::max(i, row.hi);
    }
    if (const int64_t at = gap(i, p.hi); at >= 0) return at;
    // canary_ holds the ranges back to back, so `want` moves on by the full range, row bytes
    // included.
    want += p.hi - p.lo;
  }
  return -1;
}

std::vector<uint8_t> sparse_image::snapshot_of_pages() const {
  std::vector<uint8_t> v;
  for (const span& p : pages_) v.insert(v.end(), origin_ + p.lo, origin_ + p.hi);
  return v;
}

std::vector<uint8_t> sparse_image::snapshot() const {
  std::vector<uint8_t> v;
  if (tile_) v.assign(tile_->data(), tile_->data() + tile_->size());
  const std::vector<uint8_t> pages = snapshot_of_pages();
  v.insert(v.end(), pages.begin(), pages.end());
  return v;
}

// `bytes` must come from snapshot() of an image with the same layout, as the ranges are read back
// in that order. The canary gaps are overwritten as well, so call first_canary_change() before
// this.
void sparse_image::restore(const std::vector<uint8_t>& bytes) {
  const uint8_t* at = bytes.data();
  if (tile_) {
    std::memcpy(tile_->data(), at, tile_->size());
    at += tile_->size();
  }
  for (const span& p : pages_) {
    std::memcpy(origin_ + p.lo, at, size_t(p.hi - p.lo));
    at += p.hi - p.lo;
  }
}

std::unique_ptr<guarded_image> sparse_image::window(int32_t x0, int32_t n) const {
  image_layout l;
  l.width = n;
  l.height = layout_.height;
  l.bytes_per_pixel = layout_.bytes_per_pixel;
  l.planes = layout_.planes;
  l.lines_above = layout_.lines_above;
  l.lines_below = layout_.lines_below;
  auto win = std::make_unique<guarded_image>(l, fourcc_);
  // As size_t, so that the byte offset of a far column does not overflow: column 2^30 at 4 bytes
  // per pixel is 2^32.
  const size_t bpp = size_t(layout_.bytes_per_pixel);
  for (int k = 0; k < layout_.planes; ++k)
    for (int y = -layout_.lines_above; y < layout_.height + layout_.lines_below; ++y)
      std::memcpy(win->line(y, k), line(y, k) + bpp * size_t(x0), bpp * size_t(n));
  return win;
}

bool sparse_image::rows_overlap() const {
  std::vector<span> r = rows();
  // Once sorted by start, checking neighbours is enough: if any two rows overlap, some adjacent
  // pair does. Rows that merely touch do not count.
  std::sort(r.begin(), r.end(), [](const span& a, const span& b) { return a.lo < b.lo; });
  for (size_t i = 1; i < r.size(); ++i)
    if (r[i].lo < r[i - 1].hi) return true;
  return false;
}

int32_t sparse_image::right_window_start(int32_t n) const {
  const int32_t x0 = layout_.width - n;
  // Width 101 and n 8 give 93, moved to 94, which leaves 7 columns; width 100 gives 92 and keeps
  // all 8.
  return x0 + (x0 & 1);
}

// The count includes the row that `s` was cut from, so 1 means no other row, extra lines included,
// touches it. rows() is rebuilt on each call, so the cost of compare_ends() grows with the square
// of the line count.
bool sparse_image::covered_once(span s) const {
  int n = 0;
  for (const span& r : rows()) n += r.lo < s.hi && s.lo < r.hi;
  return n == 1;
}

std::string sparse_image::compare_ends(const guarded_image& left, const guarded_image& right,
                                       int rows, int32_t n) const {
  const int64_t bpp = layout_.bytes_per_pixel, w = layout_.width;
  // Recovers the start column from the window's actual width: a window already narrowed to 7 of
  // 101 columns gives 94 again. `n` must not exceed that width, or the window column passed below
  // turns negative.
  const int32_t rx0 = right_window_start(right.layout().width);
  for (int k = 0; k < layout_.planes; ++k)
    for (int y = 0; y < rows; ++y) {
      const int64_t at = line(y, k) - origin_;
      std::string d;
      // Only the bytes to be compared are tested, so a line overlapped just in its middle still
      // counts. With pitch 0 and several lines none qualifies, and the result is "" without a
      // comparison.
      if (covered_once({at, at + n * bpp}))
        d = compare_line(0, n, left, 0, y, k);
      if (d.empty() && covered_once({at + (w - n) * bpp, at + w * bpp}))
        d = compare_line(int32_t(w - n), n, right, int32_t(w - n - rx0), y, k);
      if (!d.empty()) return d;
    }
  return "";
}

// x0 counts columns of this image and wx0 those of the window; the message gives the image's
// column. With x0 = 100, 2 bytes per pixel and the first difference at i = 5, it names pixel 102,
// byte 1.
std::string sparse_image::compare_line(int32_t x0, int32_t n, const guarded_image& win,
                                       int32_t wx0, int y, int k) const {
  const size_t bpp = size_t(layout_.bytes_per_pixel);
  const uint8_t* a = line(y, k) + bpp * size_t(x0);
  const uint8_t* b = win.line(y, k) + bpp * size_t(wx0);
  if (std::memcmp(a, b, bpp * size_t(n)) == 0) return "";
  size_t i = 0;
  while (a[i] == b[i]) ++i;
  std::ostringstream os;
  os << "plane " << k << " line " << y << " pixel " << int64_t(x0) + int64_t(i / bpp) << " byte "
     << i % bpp << ": got " << int(a[i]) << ", want " << int(b[i]) << "; " << layout_.describe();
  return os.str();
}

// Unlike compare_ends(), this does not skip overlapping rows, so the caller must know that the
// expected bytes hold for each line. In aliased rows the columns should lie within the rows' own
// ends, as the middle shows the shared tile.
std::string sparse_image::compare_columns(int32_t x0, int32_t n, const guarded_image& win,
                                          int32_t wx0, int rows) const {
  for (int k = 0; k < layout_.planes; ++k)
    for (int y = 0; y < rows; ++y) {
      std::string d = compare_line(x0, n, win, wx0, y, k);
      if (!d.empty()) return d;
    }
  return "";
}

}  // namespace tavrix::test
