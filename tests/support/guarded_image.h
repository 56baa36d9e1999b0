// SPDX-License-Identifier: MIT
// Images in page-guarded memory for tests.
//
// Every image lives in its own mapping with an inaccessible page on both
// sides. The bytes a filter may touch (the row bytes of every accessible
// line of every plane) sit flush against one of the two guard pages, so a
// read or write one byte beyond the contract faults. Everything else in the
// mapping (padding between lines and planes, slack) holds a canary pattern;
// comparing two images of the same layout byte for byte over the whole
// mapping catches wrong pixels, unwritten pixels and stray writes alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/address_space.h"
#include "support/test_rng.h"
#include "tavrix/img_filter.h"

namespace tavrix::test {

// An anonymous mapping of `bytes` usable bytes between two PROT_NONE pages.
// With flush_end the usable bytes end exactly at the rear guard, otherwise
// they begin exactly at the front guard.
class guarded_region {
 public:
  guarded_region(size_t bytes, bool flush_end);
  ~guarded_region();
  guarded_region(const guarded_region&) = delete;
  guarded_region& operator=(const guarded_region&) = delete;
  guarded_region(guarded_region&& o) noexcept;

  uint8_t* data() const { return usable_; }
  size_t size() const { return bytes_; }

 private:
  std::unique_ptr<address_reservation> space_;
  uint8_t* usable_ = nullptr;
  size_t bytes_ = 0;
};

struct image_layout {
  int width = 0;
  int height = 0;
  int bytes_per_pixel = 1;      // bytes of one pixel in one plane
  int planes = 1;
  int padding = 0;              // |pitch| = width * bytes_per_pixel + padding
  bool negative_pitch = false;  // line 0 at the highest address
  bool pitch_multiple_of_32 = false;  // round |pitch| up to a multiple of 32
  int lines_above = 0;          // readable lines -lines_above .. -1
  int lines_below = 0;          // readable lines h .. h + lines_below - 1
  int plane_padding = 0;        // gap between planes, in bytes
  bool negative_plane_offset = false;
  bool guard_at_start = false;  // flush against the front guard (else rear)
  int slack = 0;                // canary bytes between that guard and the image
  int width_override = -1;      // record width if >= 0 (layout keeps `width`)
  int height_override = -1;     // record height if >= 0

  int row_bytes() const { return width * bytes_per_pixel; }
  std::string describe() const;
};

class guarded_image {
 public:
  explicit guarded_image(const image_layout& layout, uint32_t fourcc = 0);

  const image_layout& layout() const { return layout_; }
  int pitch() const { return pitch_; }
  int plane_offset() const { return plane_offset_; }

  // A fresh record describing the image (flags as given).
  image_buffer record(uint32_t flags = 0) const;
  image_type type() const;

  // Line y of plane k; y may reach into the extra lines above and below.
  uint8_t* line(int y, int plane = 0) const;
  // Typed view of a line; only for layouts whose pitch and padding keep T
  // aligned (use memcpy through line() otherwise).
  template <typename T>
  T* line_as(int y, int plane = 0) const {
    return reinterpret_cast<T*>(line(y, plane));
  }

  // Fill every accessible line with random bytes; the rest stays canary.
  void fill_random(test_rng& rng);
  // Fill every accessible line through a callback on (plane, y, x) that
  // returns the sample; T is the sample type (samples per pixel may be > 1,
  // then x counts samples).
  template <typename T, typename F>
  void fill(F f) {
    const int n = layout_.row_bytes() / int(sizeof(T));
    for (int k = 0; k < layout_.planes; ++k)
      for (int y = -layout_.lines_above; y < layout_.height + layout_.lines_below; ++y) {
        uint8_t* p = line(y, k);
        // Samples may sit at odd addresses (odd padding): store bytewise.
        for (int x = 0; x < n; ++x) {
          const T v = f(k, y, x);
          std::memcpy(p + size_t(x) * sizeof(T), &v, sizeof(T));
        }
      }
  }
  // Rewrite the whole mapping (lines included) with the canary pattern.
  void fill_canary(uint32_t salt = 0x5eed);

  // The whole usable region, for snapshots and comparisons.
  std::vector<uint8_t> bytes() const;
  uint8_t* region_begin() const { return region_->data(); }
  size_t region_size() const { return region_->size(); }

  // Where the byte at region offset i lies, for failure messages.
  std::string locate(size_t i) const;

 private:
  image_layout layout_;
  uint32_t fourcc_;
  int pitch_ = 0;
  int plane_offset_ = 0;
  std::unique_ptr<guarded_region> region_;
  uint8_t* origin_ = nullptr;  // line 0 of plane 0
};

// Offset of the first byte where the two images' regions differ, or -1.
// Both must have the same layout. Used with a reference model writing into
// `want` through the same kind of record as the filter writes into `got`.
ptrdiff_t first_difference(const guarded_image& got, const guarded_image& want);
// Same, against a snapshot taken with bytes().
ptrdiff_t first_difference(const guarded_image& img, const std::vector<uint8_t>& snapshot);
// A readable message for a difference found above ("" when off < 0).
std::string describe_difference(const guarded_image& got, const guarded_image& want,
                                ptrdiff_t off);

// A random layout for an image of the given size: padding none, small or
// large, positive or negative pitch, guard at either end, with or without
// slack. Extra lines above/below are left to the caller.
image_layout random_layout(test_rng& rng, int width, int height, int bytes_per_pixel,
                           int planes = 1);

}  // namespace tavrix::test
