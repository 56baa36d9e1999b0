// SPDX-License-Identifier: MIT
#include "io/camera_file_bounds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "host/tool_error.h"

namespace tavrix::tool {
namespace {

enum tag : uint16_t {
  new_subfile_type = 254,
  image_width = 256,
  image_length = 257,
  bits_per_sample = 258,
  compression = 259,
  strip_offsets = 273,
  samples_per_pixel = 277,
  rows_per_strip = 278,
  strip_byte_counts = 279,
  tile_width = 322,
  tile_length = 323,
  tile_offsets = 324,
  tile_byte_counts = 325,
  sub_ifds = 330,
  cfa_repeat_pattern_dim = 33421,
  cfa_pattern = 33422,
  dng_version = 50706,
  color_matrix_1 = 50721,
  color_matrix_2 = 50722,
};

enum coding : int64_t {
  uncompressed = 1,
  old_jpeg = 6,
  lossless_jpeg = 7,
  adobe_deflate = 8,
  deflate = 32946,
  lossy_jpeg = 34892,
};

constexpr int max_ifds = 256;
constexpr uint32_t max_values = 1u << 24;  // offsets of one image

// Bounds-checked reads of the file in its byte order.
class tiff_reader {
 public:
  tiff_reader(const uint8_t* data, size_t size, bool big) : data_(data), size_(size), big_(big) {}

  bool has(uint64_t at, uint64_t n) const { return at <= size_ && n <= size_ - at; }
  uint32_t u16(uint64_t at) const {
    return big_ ? uint32_t(data_[at] << 8 | data_[at + 1]) : uint32_t(data_[at] | data_[at + 1] << 8);
  }
  uint32_t u32(uint64_t at) const {
    return big_ ? uint32_t(data_[at]) << 24 | uint32_t(data_[at + 1]) << 16 |
                      uint32_t(data_[at + 2]) << 8 | data_[at + 3]
                : uint32_t(data_[at + 3]) << 24 | uint32_t(data_[at + 2]) << 16 |
                      uint32_t(data_[at + 1]) << 8 | data_[at];
  }
  const uint8_t* at(uint64_t offset) const { return data_ + offset; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  bool big_;
};

// One directory entry's integer values (BYTE, SHORT, LONG or IFD), or
// nothing when the entry has another type or its values lie beyond the file.
struct entry {
  uint16_t type = 0;
  uint32_t count = 0;
  uint64_t values = 0;  // where the values are
};

size_t type_size(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

struct ifd {
  std::vector<std::pair<uint16_t, entry>> entries;
  uint32_t next = 0;

  const entry* find(uint16_t t) const {
    for (const auto& [name, e] : entries)
      if (name == t) return &e;
    return nullptr;
  }
};

std::vector<int64_t> integers(const tiff_reader& r, const entry& e) {
  std::vector<int64_t> v;
  const size_t n = type_size(e.type);
  if (!(e.type == 1 || e.type == 3 || e.type == 4 || e.type == 13) || e.count > max_values ||
      !r.has(e.values, uint64_t(e.count) * n))
    return v;
  v.reserve(e.count);
  for (uint32_t i = 0; i < e.count; ++i) {
    const uint64_t at = e.values + uint64_t(i) * n;
    v.push_back(n == 1 ? *r.at(at) : n == 2 ? r.u16(at) : r.u32(at));
  }
  return v;
}

int64_t first(const tiff_reader& r, const ifd& d, uint16_t t, int64_t fallback) {
  const entry* e = d.find(t);
  if (!e) return fallback;
  const std::vector<int64_t> v = integers(r, *e);
  return v.empty() ? fallback : v[0];
}

// The entries of a directory that the file holds: decoders read those of
// a directory cut short by the end of the file, so they are checked too.
bool read_ifd(const tiff_reader& r, uint64_t at, ifd& d) {
  if (!r.has(at, 2)) return false;
  const uint32_t n = std::min<uint64_t>(r.u16(at), (r.size() - at - 2) / 12);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t p = at + 2 + uint64_t(i) * 12;
    entry e;
    e.type = uint16_t(r.u16(p + 2));
    e.count = r.u32(p + 4);
    const uint64_t bytes = uint64_t(e.count) * type_size(e.type);
    e.values = bytes <= 4 ? p + 8 : r.u32(p + 8);
    d.entries.emplace_back(uint16_t(r.u16(p)), e);
  }
  const uint64_t next = at + 2 + uint64_t(n) * 12;
  d.next = n == r.u16(at) && r.has(next, 4) ? r.u32(next) : 0;
  return true;
}

std::string text(int64_t v) { return std::to_string(v); }
std::string whole(double v) {
  char s[64];
  std::snprintf(s, sizeof s, "%.0f", v);
  return s;
}

// Lossless JPEG data starts with its start-of-image marker and reaches a
// lossless frame header (SOF3) before any scan; garbage does not.
bool starts_as_lossless_jpeg(const uint8_t* p, int64_t n) {
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  for (int64_t i = 2; i + 4 <= n;) {
    if (p[i] != 0xFF) return false;
    const uint8_t marker = p[i + 1];
    if (marker == 0xC3) return true;
    if (marker == 0xDA || marker == 0xD9 || (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                                             marker != 0xC8 && marker != 0xCC))
      return false;  // a scan, the end, or another kind of frame
    i += 2 + (int64_t(p[i + 2]) << 8 | p[i + 3]);
  }
  return false;
}

// One image of the file: its strips or tiles checked against the file.
void check_image(const tiff_reader& r, const ifd& d, bool dng, raw_density& density,
                 const std::string& name) {
  const entry* offsets_entry = d.find(tile_offsets) ? d.find(tile_offsets) : d.find(strip_offsets);
  if (!offsets_entry) return;
  const bool tiled = d.find(tile_offsets) != nullptr;
  const entry* counts_entry = d.find(tiled ? tile_byte_counts : strip_byte_counts);
  const std::vector<int64_t> offsets = integers(r, *offsets_entry);
  const std::vector<int64_t> counts = counts_entry ? integers(r, *counts_entry) : std::vector<int64_t>{};
  const char* part = tiled ? "tile" : "strip";
  if (offsets.size() != offsets_entry->count || counts.size() != offsets.size() || offsets.empty())
    throw tool_error(name + ": the file's table of " + part + "s is damaged (" +
                     text(offsets_entry->count) + " offsets, " +
                     text(counts_entry ? counts_entry->count : 0) + " byte counts)");
  int64_t held = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (!r.has(uint64_t(offsets[i]), uint64_t(counts[i])))
      throw tool_error(name + ": the raw data lies beyond the end of the file (" + part + " " +
                       text(int64_t(i)) + " of " + text(int64_t(offsets.size())) + ": " +
                       text(counts[i]) + " bytes at byte " + text(offsets[i]) +
                       "; the file has " + text(int64_t(r.size())) + ")");
    held += counts[i];
  }
  const int64_t width = first(r, d, image_width, 0), height = first(r, d, image_length, 0);
  const int64_t spp = std::max<int64_t>(first(r, d, samples_per_pixel, 1), 1);
  const int64_t bits = std::max<int64_t>(first(r, d, bits_per_sample, 1), 1);
  const int64_t coded = first(r, d, compression, uncompressed);
  if (width <= 0 || height <= 0) return;
  // The area the strips or tiles cover (tiles overhang the picture).
  int64_t area_w = width, area_h = height;
  if (tiled) {
    const int64_t tw = first(r, d, tile_width, 0), tl = first(r, d, tile_length, 0);
    if (tw <= 0 || tl <= 0) throw tool_error(name + ": the file's tiles have no size");
    area_w = (width + tw - 1) / tw * tw;
    area_h = (height + tl - 1) / tl * tl;
  }
  // In floating point: a damaged directory's sizes overflow any integer.
  const double samples = double(area_w) * double(area_h) * double(spp);
  const double bytes = std::ceil(double(area_w) * double(spp) * double(bits) / 8) * double(area_h);
  const double data = double(held);
  const std::string image = text(width) + "x" + text(height) + " " + text(bits) + "-bit ";
  if (coded == uncompressed) {
    // Vendor files may store fewer bits than they declare; a DNG may not.
    const bool short_of_pixels = dng ? data < bytes : data * 8 < samples;
    if (short_of_pixels)
      throw tool_error(name + ": the file holds " + text(held) + " bytes of raw data for a " +
                       image + "image of " + whole(bytes) + " bytes (truncated or damaged)");
  } else if (coded == adobe_deflate || coded == deflate) {
    density.deflate = true;
    if (data * 1032 < bytes)
      throw tool_error(name + ": " + text(held) + " bytes of deflate data cannot hold a " + image +
                       "image (deflate expands at most about 1032 times)");
  } else if (coded == lossy_jpeg) {
    density.lossy_jpeg = true;
    if (data * 8 * 64 < samples)
      throw tool_error(name + ": " + text(held) + " bytes of JPEG data cannot hold a " + image +
                       "image");
  } else {
    if (data * 8 < samples)
      throw tool_error(name + ": " + text(held) + " bytes of compressed raw data cannot hold a " +
                       image + "image (lossless coding takes at least one bit per sample)");
    if (coded == lossless_jpeg && dng)
      for (size_t i = 0; i < offsets.size(); ++i)
        if (!starts_as_lossless_jpeg(r.at(uint64_t(offsets[i])), counts[i]))
          throw tool_error(name + ": the lossless JPEG data of " + part + " " + text(int64_t(i)) +
                           " is damaged (it does not start as JPEG data)");
  }
}

// A DNG's colour matrices (from XYZ to the camera's colours): every value
// finite (no rational with a zero denominator, no infinite or NaN float)
// and, for a three-colour camera, the matrix invertible. Decoders replace
// such a matrix by a default without a word.
void check_colour_matrix(const tiff_reader& r, const ifd& d, uint16_t t, const std::string& name) {
  const entry* e = d.find(t);
  if (!e || e->count == 0 || e->count > 12) return;
  const size_t n = type_size(e->type);
  if (!(e->type == 5 || e->type == 10 || e->type == 11 || e->type == 12) ||
      !r.has(e->values, uint64_t(e->count) * n))
    return;
  std::vector<double> m;
  for (uint32_t i = 0; i < e->count; ++i) {
    const uint64_t at = e->values + uint64_t(i) * n;
    double v;
    if (e->type == 5 || e->type == 10) {
      const uint32_t num = r.u32(at), den = r.u32(at + 4);
      v = e->type == 10 ? double(int32_t(num)) / double(int32_t(den)) : double(num) / double(den);
    } else if (e->type == 11) {
      const uint32_t bits = r.u32(at);
      float f;
      std::memcpy(&f, &bits, 4);
      v = f;
    } else {
      const uint64_t bits = uint64_t(r.u32(at)) | uint64_t(r.u32(at + 4)) << 32;
      std::memcpy(&v, &bits, 8);
    }
    if (!std::isfinite(v))
      throw tool_error(name + ": the file's colour matrix is not finite (element " +
                       text(int64_t(i)) + ": a rational with a zero denominator, or an infinite "
                       "or NaN number)");
    m.push_back(v);
  }
  if (m.size() != 9) return;
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  double largest = 0;
  for (double v : m) largest = std::max(largest, std::fabs(v));
  if (!(std::fabs(det) > 1e-9 * largest * largest * largest) || largest == 0)
    throw tool_error(name + ": the file's colour matrix cannot be inverted (determinant " +
                     std::to_string(det) + "); it describes no camera colours");
}

// A CFA pattern names one colour for each place of its repeat, so it has
// rows x columns values (2 x 2 where the repeat is not given), and a repeat
// is at most 8 x 8. Decoders take a pattern of 36 values for a 6 x 6
// repeat whatever the repeat says and read beyond their tables when it says
// otherwise. A directory may name either tag more than once; decoders read
// every entry, so every pattern is held to every repeat.
constexpr int64_t max_cfa_repeat = 8;

void check_cfa_pattern(const tiff_reader& r, const ifd& d, const std::string& name) {
  std::vector<std::pair<int64_t, int64_t>> repeats;
  for (const auto& [t, e] : d.entries) {
    if (t != cfa_repeat_pattern_dim) continue;
    const std::vector<int64_t> v = integers(r, e);
    if (v.size() != 2 || v[0] < 1 || v[1] < 1 || v[0] > max_cfa_repeat || v[1] > max_cfa_repeat)
      throw tool_error(name + ": the file's CFA repeat is damaged (it gives no rows and columns "
                       "from 1 to " + text(max_cfa_repeat) + ")");
    repeats.emplace_back(v[0], v[1]);
  }
  if (repeats.empty()) repeats.emplace_back(2, 2);
  for (const auto& [t, e] : d.entries) {
    if (t != cfa_pattern) continue;
    for (const auto& [rows, columns] : repeats)
      if (int64_t(e.count) != rows * columns)
        throw tool_error(name + ": the file's CFA pattern is damaged (" + text(e.count) +
                         " colours for a repeat of " + text(rows) + "x" + text(columns) + ")");
  }
}

}  // namespace

int64_t raw_density::most_samples(int64_t file_size) const {
  if (deflate) return file_size * 1032 / 2;
  if (lossy_jpeg) return file_size * 8 * 64;
  return file_size * 8;
}

raw_density check_camera_file(const uint8_t* data, size_t size, const std::string& name) {
  raw_density density;
  if (size < 8) return density;
  const bool little = data[0] == 'I' && data[1] == 'I', big = data[0] == 'M' && data[1] == 'M';
  if (!little && !big) return density;
  const tiff_reader r(data, size, big);
  // Decoders walk the directories of a file that starts with a byte order
  // whatever its version says; the strips and tiles are checked only where
  // it says TIFF.
  const bool tiff = r.u16(2) == 42;
  std::vector<uint64_t> pending = {r.u32(4)};
  std::set<uint64_t> seen;
  std::vector<ifd> ifds;
  while (!pending.empty() && int(seen.size()) < max_ifds) {
    const uint64_t at = pending.back();
    pending.pop_back();
    if (at == 0 || !seen.insert(at).second) continue;
    ifd d;
    if (!read_ifd(r, at, d)) continue;  // the decoder says what is wrong
    if (d.next) pending.push_back(d.next);
    for (const auto& [t, e] : d.entries) {  // every list of sub-IFDs, as decoders follow each
      if (t != sub_ifds) continue;
      // Decoders follow a list of any type; one not of offsets is damaged.
      if (e.type != 3 && e.type != 4 && e.type != 13)
        throw tool_error(name + ": the file's list of sub-IFDs is damaged (values of TIFF type " +
                         text(e.type) + ", not offsets)");
      for (int64_t sub : integers(r, e)) pending.push_back(uint64_t(sub));
    }
    ifds.push_back(std::move(d));
  }
  bool dng = false;
  for (const ifd& d : ifds) dng = dng || d.find(dng_version);
  for (const ifd& d : ifds) {
    check_cfa_pattern(r, d, name);
    if (!tiff) continue;
    check_image(r, d, dng, density, name);
    if (dng)
      for (uint16_t t : {color_matrix_1, color_matrix_2}) check_colour_matrix(r, d, t, name);
  }
  return density;
}

}  // namespace tavrix::tool
