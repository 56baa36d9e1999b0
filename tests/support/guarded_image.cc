// SPDX-License-Identifier: MIT
#include "support/guarded_image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tavrix::test {

// The environment variable wins over the per-test seed, and then every generator built this way
// starts from the same number. Base 0 accepts decimal, 0x hex and leading-zero octal. Outside a
// running test, with no variable set, the fixed constant stays.
test_rng::test_rng() {
  uint64_t seed = 0x7a5e11u;
  if (const char* env = std::getenv("TAVRIX_TEST_SEED")) {
    seed = std::strtoull(env, nullptr, 0);
  } else if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    // FNV-1a of the full test name: every test gets its own stream.
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    seed = 1469598103934665603ull;
    for (unsigned char c : name) seed = (seed ^ c) * 1099511628211ull;
  }
  seed_ = seed;
  gen_.seed(seed);
}

namespace {

// Depends only on the region offset and the salt, never on the address, so two regions of equal
// size filled with the same salt compare equal wherever they were mapped.
uint8_t canary_byte(size_t i, uint32_t salt) {
  uint32_t x = uint32_t(i) * 2654435761u ^ salt;
  x ^= x >> 15;
  x *= 2246822519u;
  x ^= x >> 13;
  return uint8_t(x);
}

}  // namespace

// Reserves the rounded-up bytes plus one page at each end and opens only the middle. With
// 4096-byte pages, 5000 bytes reserve 16384 and open 8192; flush_end puts the first usable byte at
// 4096 + 8192 - 5000 = 7288, so the last one touches the rear guard at 12288.
guarded_region::guarded_region(size_t bytes, bool flush_end)
    : space_(std::make_unique<address_reservation>((bytes + page_size() - 1) / page_size() * page_size() +
                                                   2 * page_size())),
      bytes_(bytes) {
  const size_t ps = page_size();
  const size_t body = space_->size() - 2 * ps;
  // Zero bytes leave no middle, and the reservation stays wholly inaccessible.
  if (body != 0) space_->make_private(space_->begin() + ps, body);
  usable_ = flush_end ? space_->begin() + ps + body - bytes : space_->begin() + ps;
}

guarded_region::guarded_region(guarded_region&& o) noexcept = default;
guarded_region::~guarded_region() = default;

std::string image_layout::describe() const {
  std::ostringstream os;
  os << width << "x" << height << " bpp=" << bytes_per_pixel << " planes=" << planes
     << " pad=" << padding << (negative_pitch ? " neg" : "")
     << (pitch_multiple_of_32 ? " p32" : "") << " above=" << lines_above
     << " below=" << lines_below << " ppad=" << plane_padding
     << (negative_plane_offset ? " negplanes" : "")
     << (guard_at_start ? " guard@start" : " guard@end") << " slack=" << slack;
  return os.str();
}

namespace {

struct span {
  ptrdiff_t lo, hi;  // relative to line 0 of plane 0
};

int abs_pitch_of(const image_layout& l) {
  int p = l.row_bytes() + l.padding;
  // Rounding comes after the padding: a 30-byte row without padding gets pitch 32, one with 3
  // bytes of padding gets 64.
  if (l.pitch_multiple_of_32) p = (p + 31) / 32 * 32;
  return p;
}

// Half-open byte range from the lowest line's first byte to the highest line's last row byte,
// leaving out that line's padding so that row bytes can meet the guard. Four 30-byte lines give
// {0, 126} at pitch 32 and {-96, 30} at pitch -32.
span plane_span(const image_layout& l, int pitch) {
  const ptrdiff_t first = -l.lines_above, last = l.height + l.lines_below - 1;
  ptrdiff_t a = first * pitch, b = last * pitch;
  if (a > b) std::swap(a, b);
  return {a, b + l.row_bytes()};
}

}  // namespace

static std::unique_ptr<guarded_region> make_region(const image_layout& l, int& pitch, int& plane_offset,
                                  ptrdiff_t& origin_at) {
  const int ap = abs_pitch_of(l);
  pitch = l.negative_pitch ? -ap : ap;
  const span ps = plane_span(l, pitch);
  const ptrdiff_t plane_bytes = ps.hi - ps.lo;
  // A step of one whole plane span plus the gap keeps planes from overlapping in either direction.
  const ptrdiff_t po = plane_bytes + l.plane_padding;
  plane_offset = int(l.planes > 1 ? (l.negative_plane_offset ? -po : po) : 0);
  ptrdiff_t lo = ps.lo, hi = ps.hi;
  for (int k = 1; k < l.planes; ++k) {
    lo = std::min(lo, ps.lo + ptrdiff_t(k) * plane_offset);
    hi = std::max(hi, ps.hi + ptrdiff_t(k) * plane_offset);
  }
  const size_t total = size_t(hi - lo) + size_t(l.slack);
  auto r = std::make_unique<guarded_region>(total, !l.guard_at_start);
  origin_at = l.guard_at_start ? l.slack - lo : -lo;
  return r;
}

guarded_image::guarded_image(const image_layout& layout, uint32_t fourcc)
    : layout_(layout), fourcc_(fourcc) {
  ptrdiff_t origin_at = 0;
  region_ = make_region(layout_, pitch_, plane_offset_, origin_at);
  origin_ = region_->data() + origin_at;
  // Must follow the setting of origin_ and region_, and precedes any pixel fill, which would
  // otherwise be overwritten.
  fill_canary();
}

image_buffer guarded_image::record(uint32_t flags) const {
  image_buffer b{};
  b.fourcc = fourcc_;
  // An override changes only what the record claims; the memory keeps the size given by the
  // layout.
  b.width = layout_.width_override >= 0 ? layout_.width_override : layout_.width;
  b.height = layout_.height_override >= 0 ? layout_.height_override : layout_.height;
  b.pitch = pitch_;
  std::memset(b.reserved, 0xA7, sizeof b.reserved);
  b.data = origin_;
  b.plane_offset = plane_offset_;
  b.flags = flags;
  return b;
}

image_type guarded_image::type() const {
  const image_buffer b = record();
  return image_type{b.fourcc, b.width, b.height, b.pitch};
}

uint8_t* guarded_image::line(int y, int plane) const {
  // The products are widened to ptrdiff_t before multiplying, so long pitches do not overflow int.
  // Nothing checks y or plane against the layout.
  return origin_ + ptrdiff_t(y) * pitch_ + ptrdiff_t(plane) * plane_offset_;
}

// The number of draws depends on row bytes, lines and planes but not on pitch or padding, so equal
// generator states give equal pixels in differently padded images. A 30-byte row takes three
// 8-byte draws and six single ones.
void guarded_image::fill_random(test_rng& rng) {
  for (int k = 0; k < layout_.planes; ++k)
    for (int y = -layout_.lines_above; y < layout_.height + layout_.lines_below; ++y) {
      uint8_t* p = line(y, k);
      int x = 0;
      for (; x + 8 <= layout_.row_bytes(); x += 8) {
        const uint64_t v = rng.bits64();
        std::memcpy(p + x, &v, 8);
      }
      for (; x < layout_.row_bytes(); ++x) p[x] = uint8_t(rng.bits32());
    }
}

void guarded_image::fill_canary(uint32_t salt) {
  uint8_t* p = region_->data();
  for (size_t i = 0; i < region_->size(); ++i) p[i] = canary_byte(i, salt);
}

std::vector<uint8_t> guarded_image::bytes() const {
  return std::vector<uint8_t>(region_->data(), region_->data() + region_->size());
}

std::string guarded_image::locate(size_t i) const {
  const ptrdiff_t rel = (region_->data() + i) - origin_;
  std::ostringstream os;
  for (int k = 0; k < layout_.planes; ++k)
    for (int y = -layout_.lines_above; y < layout_.height + layout_.lines_below; ++y) {
      const ptrdiff_t start = ptrdiff_t(y) * pitch_ + ptrdiff_t(k) * plane_offset_;
      if (rel >= start && rel < start + layout_.row_bytes()) {
        const ptrdiff_t b = rel - start;
        os << "plane " << k << " line " << y << " byte " << b << " (pixel "
           << b / layout_.bytes_per_pixel << ")";
        return os.str();
      }
    }
  os << "outside the image lines (region offset " << i << ", " << rel
     << " bytes from line 0)";
  return os.str();
}

ptrdiff_t first_difference(const guarded_image& got, const guarded_image& want) {
  // A size mismatch counts as a difference at offset 0, since -1 would mean equal.
  if (got.region_size() != want.region_size()) return 0;
  const uint8_t* a = got.region_begin();
  const uint8_t* b = want.region_begin();
  const size_t n = got.region_size();
  if (std::memcmp(a, b, n) == 0) return -1;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return ptrdiff_t(i);
  return -1;
}

// Compared with a snapshot taken before a call, this shows whether a source image was written to,
// its padding and slack included.
ptrdiff_t first_difference(const guarded_image& img, const std::vector<uint8_t>& snapshot) {
  if (img.region_size() != snapshot.size()) return 0;
  const uint8_t* a = img.region_begin();
  if (std::memcmp(a, snapshot.data(), snapshot.size()) == 0) return -1;
  for (size_t i = 0; i < snapshot.size(); ++i)
    if (a[i] != snapshot[i]) return ptrdiff_t(i);
  return -1;
}

std::string describe_difference(const guarded_image& got, const guarded_image& want,
                                 ptrdiff_t off) {
  // Returning early also keeps -1 from being used as an index below.
  if (off < 0) return "";
  std::ostringstream os;
  os << "first difference at " << got.locate(size_t(off)) << ": got "
     << int(got.region_begin()[off]) << ", want " << int(want.region_begin()[off])
     << "; layout " << got.layout().describe();
  return os.str();
}

image_layout random_layout(test_rng& rng, int width, int height, int bytes_per_pixel,
                           int planes) {
  image_layout l;
  l.width = width;
  l.height = height;
  l.bytes_per_pixel = bytes_per_pixel;
  l.planes = planes;
  switch (rng.range(0, 3)) {
    case 0: l.padding = 0; break;
    case 1: l.padding = rng.range(1, 7); break;
    case 2: l.padding = rng.range(8, 100); break;
    default: l.pitch_multiple_of_32 = true; break;
  }
  l.negative_pitch = rng.chance(0.35);
  l.guard_at_start = rng.chance(0.5);
  // Without slack the image touches its guard; with slack its lines shift to other alignments, and
  // small overruns on that side show up as changed canary bytes instead of faults.
  l.slack = rng.chance(0.6) ? 0 : rng.range(1, 63);
  if (planes > 1) {
    l.plane_padding = rng.chance(0.5) ? 0 : rng.range(1, 200);
    l.negative_plane_offset = rng.chance(0.2);
  }
  return l;
}

}  // namespace tavrix::test
