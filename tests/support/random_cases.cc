// SPDX-License-Identifier: MIT
#include "support/random_cases.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "image/image.h"
#include "reference/edge_demosaic_ref.h"
#include "reference/gradient_demosaic_ref.h"
#include "reference/matrix_transform_ref.h"
#include "reference/sharpness_denoise_ref.h"
#include "reference/tonemapping_ref.h"
#include "reference/yuv_to_rgb_ref.h"
#include "support/case_parts.h"

namespace tavrix::test {

// ---- sources of choices ----

uint64_t byte_source::below(uint64_t bound) {
  // A choice among one value takes no bytes from the data, so bounds of 0 and 1 leave the source
  // where it was and the later choices do not shift.
  if (bound <= 1) return 0;
  uint64_t v = 0;
  int shift = 0;
  // Takes as many bytes as bound - 1 occupies, lowest byte first: one for a bound of 256, two for
  // 257. When the data runs out in the middle, the missing high bytes count as zero, and an
  // exhausted source answers 0 from then on, so a short input still gives a complete case.
  for (uint64_t span = bound - 1; span != 0 && size_ != 0; span >>= 8, shift += 8) {
    v |= uint64_t(*data_++) << shift;
    --size_;
  }
  // The bytes may encode a value past the bound, so the remainder folds it back: with a bound of 3
  // a byte of 200 gives 200 % 3 = 2.
  return v % bound;
}

float case_source::hostile_float(float lo, float hi) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Twelve of the sixteen outcomes are special values that ignore lo and hi; the other four (12 to
  // 15) fall through to the ordinary range. Callers must therefore expect not-a-numbers,
  // infinities and huge values whatever limits they pass.
  switch (below(16)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return -std::numeric_limits<float>::quiet_NaN();
    // The OR sets the whole exponent and the lowest mantissa bit, so the result cannot be an
    // infinity. The mask lets the sign and the low payload bits vary but leaves out bit 22, the
    // quiet bit, which keeps the value signalling.
    case 2: return std::bit_cast<float>(0x7f800001u | (bits32() & 0x803fffffu));  // signalling
    case 3: return inf;
    case 4: return -inf;
    case 5: return std::numeric_limits<float>::max() * (chance(50) ? 1.f : -1.f);
    case 6: {
      // One draw per statement: the order in which the operands of one
      // expression are evaluated differs between compilers for different
      // processors, and the builds must draw the same cases.
      const float m = float(range(1, 1000));
      // The product is exact and stays subnormal: at most 1000 x 2^-149, while normal numbers
      // start at 2^-126, which is 2^23 such steps.
      return std::numeric_limits<float>::denorm_min() * m * (chance(50) ? 1.f : -1.f);
    }
    case 7: return std::numeric_limits<float>::min() * (chance(50) ? 1.f : -1.f);
    // Any bit pattern at all, so this may again be a not-a-number or an infinity.
    case 8: return std::bit_cast<float>(bits32());
    case 9: return chance(50) ? 0.f : -0.f;
    case 10: return float(range(-40000, 40000));
    case 11: {
      const float m = float(range(-1000, 1000));
      // The exponents span both ends of the format: 1 x 2^-140 is still a subnormal, while 1000 x
      // 2^127 overflows to infinity. A mantissa of 0 gives 0 for any exponent.
      return std::ldexp(m, range(-140, 127));
    }
    // Numbers below 2^24 convert to float exactly, so the steps are even. With lo = -1 and hi = 1
    // a draw of 2^23 gives -1 + 2 x 2^23 / 2^24 = 0.
    default: return lo + (hi - lo) * float(below(1u << 24)) / float(1u << 24);
  }
}

const char* family_name(family f) {
  switch (f) {
    case family::yuv_to_rgb: return "yuv_to_rgb";
    case family::edge_demosaic: return "edge_demosaic";
    case family::matrix_transform: return "matrix_transform";
    case family::tonemapping: return "tonemapping";
    case family::sharpness_denoise: return "sharpness_denoise";
    case family::gradient_demosaic: return "gradient_demosaic";
  }
  // Reached when f holds a value that is none of the enumerators above. There is no default label
  // in the switch, so a compiler can warn when a new family lacks its name.
  return "?";
}

bool family_from_name(const std::string& name, family& f) {
  // Searches with family_name itself, so the two directions cannot disagree and a new family needs
  // its text in one place. The match is exact, and on failure f keeps the value the caller gave
  // it.
  for (family g : all_families)
    if (name == family_name(g)) {
      f = g;
      return true;
    }
  return false;
}

std::vector<unsigned> hostile_mxcsr_values() {
  // Fields of the SSE control and status register: the six exception masks (bits 7 to 12),
  // flush-to-zero (15), denormals-are-zero (6) and the six sticky status flags (0 to 5). The
  // rounding mode sits in bits 13 and 14, hence the shifts by 13 below. The list comes to 16
  // values, starting with the usual default.
  constexpr unsigned masks = 0x1f80, ftz = 0x8000, daz = 0x0040, flags = 0x003f;
  std::vector<unsigned> v = {masks};
  // The shift binds tighter than the OR, so this adds the mode to the masks. Modes 1, 2 and 3
  // round down, up and towards zero; 0, to nearest, is the first entry.
  for (unsigned rc = 1; rc < 4; ++rc) v.push_back(masks | rc << 13);
  v.push_back(masks | ftz);
  v.push_back(masks | daz);
  v.push_back(masks | ftz | daz | 3u << 13);
  v.push_back(masks | flags);  // sticky status flags already raised
  // Clears one mask at a time, giving six values. Under each of them an SSE operation that raises
  // the matching exception traps, where the default setting would go on silently.
  for (unsigned bit = 0x80; bit <= 0x1000; bit <<= 1) v.push_back(masks & ~bit);
  v.push_back(0);                                  // every exception unmasked
  v.push_back(ftz | daz | 2u << 13 | flags);      // everything at once
  return v;
}

ptrdiff_t first_change_outside_lines(const guarded_image& img, const std::vector<uint8_t>& snapshot,
                                     int height) {
  // A snapshot of another size cannot be compared byte by byte. Offset 0 is reported because
  // callers take any value of 0 or more as a change and -1 as none.
  if (snapshot.size() != img.region_size()) return 0;
  std::vector<uint8_t> now = img.bytes();
  // Blank the row bytes of the lines the call may write in both copies.
  std::vector<uint8_t> before = snapshot;
  // Lines are found by their address, not by multiplying a pitch, so bottom-up images and planes
  // laid out backwards need no special treatment. With a height of 0 nothing is blanked and any
  // changed byte in the region counts.
  const image_layout& l = img.layout();
  for (int k = 0; k < l.planes; ++k)
    for (int y = 0; y < height; ++y) {
      const size_t at = size_t(img.line(y, k) - img.region_begin());
      std::fill_n(now.begin() + ptrdiff_t(at), l.row_bytes(), uint8_t(0));
      std::fill_n(before.begin() + ptrdiff_t(at), l.row_bytes(), uint8_t(0));
    }
  for (size_t i = 0; i < now.size(); ++i)
    if (now[i] != before[i]) return ptrdiff_t(i);
  return -1;
}

// Where the cases find their filters (use_export).
export_fn case_export = &tavrix_img_filter_get_function_address;

namespace {

// ---- building blocks of a case ----

// A layout from the source's choices; a third of them 32-byte aligned in
// line start and pitch, so the streaming kernels get their turn. Padding
// and slack mostly keep samples of `sample_bytes` at their natural
// alignment; now and then they sit at odd addresses, which hosts may do.
image_layout make_layout(case_source& s, int w, int h, int bpp, int planes, int sample_bytes) {
  // The draws below define the case: adding, removing or reordering one changes what each later
  // draw means, so an old seed would produce different cases.
  image_layout l;
  l.width = w;
  l.height = h;
  l.bytes_per_pixel = bpp;
  l.planes = planes;
  // Padding and slack are multiples of this unit. For 4-byte samples it is normally 4, and in a
  // fifth of the layouts 1, which is what allows odd addresses.
  const int unit = s.chance(20) ? 1 : sample_bytes;
  if (s.chance(33)) {
    l.pitch_multiple_of_32 = true;
    l.guard_at_start = true;
    // Slack of 0, 32 or 64 bytes, so it does not disturb the 32-byte alignment this branch asks
    // for.
    l.slack = 32 * s.range(0, 2);
  } else {
    switch (s.below(4)) {
      case 0: break;
      case 1: l.padding = unit * s.range(1, 7); break;
      // Dividing by the unit keeps the upper limit in bytes about the same for each sample size:
      // 2-byte samples get 8 to 50 units (16 to 100 bytes), 4-byte ones 8 to 25 units (32 to 100
      // bytes).
      case 2: l.padding = unit * s.range(8, 100 / unit); break;
      default: l.pitch_multiple_of_32 = true; break;
    }
    l.guard_at_start = s.chance(50);
    l.slack = s.chance(60) ? 0 : unit * s.range(1, 63 / unit);
  }
  l.negative_pitch = s.chance(35);
  if (planes > 1) {
    // Half the planar layouts have no gap between planes, a quarter a gap of 32 to 128 bytes in
    // steps of 32, and a quarter up to 200 bytes in units. One-plane layouts skip these draws
    // altogether.
    l.plane_padding = s.chance(50) ? 0 : s.chance(50) ? 32 * s.range(1, 4) : unit * s.range(1, 200 / unit);
    l.negative_plane_offset = s.chance(20);
  }
  return l;
}

// Pixel contents steered towards the hard cases: flat areas, the extremes,
// small noise (ties, thresholds), values at the top of the range.
void fill_samples(guarded_image& img, case_source& s, int sample_bytes) {
  const int pattern = int(s.below(6));
  // The pixels come from a generator of their own, seeded by a single draw. The number of choices
  // taken from the case source therefore does not depend on the image size, and a short byte input
  // can still fill a large image.
  test_rng r(s.bits64());
  const uint32_t top = sample_bytes == 1 ? 255u : 65535u;
  const uint32_t base = r.bits32() % (top + 1);
  auto sample = [&]() -> uint32_t {
    switch (pattern) {
      case 1: return base;
      case 2: return r.chance(0.5) ? 0 : top;
      // Noise around the base is computed in 64 bits and clamped, since base - 4 could drop below
      // 0: an 8-bit base of 254 with +4 gives 258, which becomes 255 instead of wrapping to 2.
      case 3: return uint32_t(std::clamp(int64_t(base) + r.uniform(-4, 4), int64_t(0), int64_t(top)));
      case 4: return uint32_t(r.uniform(0, 3));
      case 5: return top - uint32_t(r.uniform(0, 3));
      // The mask is a fair draw over the full range because top is all ones, 0xFF or 0xFFFF.
      default: return r.bits32() & top;
    }
  };
  if (sample_bytes == 1)
    img.fill<uint8_t>([&](int, int, int) { return uint8_t(sample()); });
  else
    img.fill<uint16_t>([&](int, int, int) { return uint16_t(sample()); });
}

uint32_t random_other_flags(case_source& s) {
  // The low three bits carry the flags with a meaning here, so they are kept clear and each caller
  // adds those it wants. In the other 70% of calls no bits are drawn.
  return s.chance(30) ? (s.bits32() & ~7u) : 0;
}

// The flag sets the cases give their records. Each draw is a statement of
// its own: the operands of one expression may be drawn in any order, and
// every compiler must draw the same cases from the same seed.

// A strip's source: its continuation flags, bits the filter must ignore,
// and sometimes top-down (which a source record does not honour).
uint32_t strip_source_flags(case_source& s, bool above, bool below) {
  const uint32_t other = random_other_flags(s);
  const uint32_t top_down = s.chance(30) ? image_flag_top_down : 0u;
  // The callers pass the same two values they used for lines_above and lines_below of the layout,
  // so a continuation flag set here is backed by real lines in the image. The two must stay in
  // step, or a filter would read beyond the lines that exist.
  return (above ? image_flag_continues_above : 0u) | (below ? image_flag_continues_below : 0u) |
         other | top_down;
}

// A destination that honours top-down, sometimes with continuation flags
// it must ignore.
uint32_t picture_destination_flags(case_source& s) {
  const uint32_t top_down = s.chance(50) ? image_flag_top_down : 0u;
  const uint32_t other = random_other_flags(s);
  const uint32_t continuations = s.chance(30) ? 3u : 0u;
  return top_down | other | continuations;
}

// Bits to ignore, and sometimes all three flag bits at once.
uint32_t other_flags_or_all_three(case_source& s) {
  const uint32_t other = random_other_flags(s);
  return other | (s.chance(50) ? 7u : 0u);
}

// Even boundaries that split h lines into at most `parts` strips of at
// least `min_lines` lines each (all even when `even`).
std::vector<int> strip_bounds(int h, int parts, int min_lines, bool even) {
  std::vector<int> b = {0};
  const int step = even ? 2 : 1;
  // Limits the number of strips to what the height can hold, but never below one, so an image
  // shorter than min_lines comes back as the single strip {0, h}. For h = 12, 4 parts and even
  // strips of at least 4 lines this gives 3 parts and the bounds 0, 4, 8, 12.
  parts = std::max(1, std::min(parts, h / min_lines));
  for (int i = 1; i < parts; ++i) {
    int y = int(int64_t(h) * i / parts) / step * step;
    if (y - b.back() < min_lines || h - y < min_lines) continue;
    b.push_back(y);
  }
  b.push_back(h);
  return b;
}

// The two images are equal once every f32 not-a-number in their lines is
// made the same. Which operand's payload a NaN result carries follows the
// operand order the compiler chose, which no rule fixes.
bool nan_payloads_only(const guarded_image& a, const guarded_image& b) {
  // Works on a copy of the whole region and changes only samples inside the lines. Padding, slack
  // and gaps between planes keep their bytes, so a stray write there still makes the two images
  // unequal.
  auto canonical = [](const guarded_image& img) {
    std::vector<uint8_t> v = img.bytes();
    const image_layout& l = img.layout();
    for (int k = 0; k < l.planes; ++k)
      for (int y = 0; y < l.height; ++y)
        for (int x = 0; x + 4 <= l.row_bytes(); x += 4) {
          // The line's address serves only to find its offset in the region; the same offset is
          // then used in the copy, and the image itself is not touched.
          uint8_t* p = v.data() + (img.line(y, k) - img.region_begin()) + x;
          float f;
          std::memcpy(&f, p, 4);
          // The little-endian bytes of 0x7FC00000, a positive quiet not-a-number.
          if (std::isnan(f)) std::memcpy(p, "\0\0\xc0\x7f", 4);
        }
    return v;
  };
  return canonical(a) == canonical(b);
}

std::string bytes_near(const guarded_image& img, ptrdiff_t off) {
  std::ostringstream os;
  // The window is the 7 bytes before and the 7 after the one at off, cut at the ends of the
  // region. For off = 3 it starts at byte 0 and shows 3 bytes before.
  const ptrdiff_t lo = std::max<ptrdiff_t>(0, off - 7);
  const ptrdiff_t hi = std::min<ptrdiff_t>(ptrdiff_t(img.region_size()), off + 8);
  // Bytes are converted to int because a stream prints a uint8_t as a character, and the stream is
  // set back to decimal after each one.
  for (ptrdiff_t i = lo; i < hi; ++i)
    os << (i == off ? "[" : "") << std::hex << int(img.region_begin()[i]) << (i == off ? "]" : "") << std::dec
       << (i + 1 < hi ? " " : "");
  return os.str();
}

// ---- the common part of every case ----

class case_base : public filter_case {
 public:
  std::string describe() const override { return desc_.str(); }
  bool has_model() const override { return has_model_; }

  // Puts back what a call may write: destinations and plain buffers, each with its margins.
  // Sources and records are left alone, as a filter must not change them and check() reports it if
  // one did. Call this between two runs, above all for a filter that works in place, whose input
  // is its own earlier output otherwise.
  void reset() override {
    for (dest& d : dests_) std::memcpy(d.got->region_begin(), d.before.data(), d.before.size());
    for (raw& r : raws_) std::memcpy(r.at, r.before.data(), r.before.size());
  }

  std::vector<uint8_t> output() const override { return gathered_output(false); }
  std::vector<uint8_t> output_up_to_nan_payloads() const override { return gathered_output(true); }

  // Returns an empty text when the run was right and otherwise one entry per problem. It goes on
  // after the first problem, so one report shows, for instance, both a wrong pixel and a changed
  // source.
  std::string check() override {
    std::ostringstream err;
    // A refused case is an error in itself. run() does nothing without a filter, and without this
    // entry a case that expects no output would pass unnoticed.
    if (!found_) err << "the getter refused the case; ";
    for (const watched& w : sources_) {
      const ptrdiff_t off = first_difference(*w.img, w.before);
      if (off >= 0) err << "source changed at " << w.img->locate(size_t(off)) << "; ";
    }
    for (const dest& d : dests_) {
      if (d.want) {
        ptrdiff_t off = first_difference(*d.got, *d.want);
        // The tolerant comparison is tried only after a byte difference has been found, since it
        // copies both regions. It can only clear a difference, never add one.
        if (off >= 0 && d.float_samples && nan_payloads_only(*d.got, *d.want)) off = -1;
        if (off >= 0)
          err << d.name << ": " << describe_difference(*d.got, *d.want, off) << " (bytes around it: got "
              << bytes_near(*d.got, off) << ", want " << bytes_near(*d.want, off) << "); ";
      } else {
        const ptrdiff_t off = first_change_outside_lines(*d.got, d.before, d.rows);
        if (off >= 0) err << d.name << ": written outside its lines at " << d.got->locate(size_t(off)) << "; ";
      }
    }
    for (const record& r : records_)
      if (std::memcmp(r.at, r.before.data(), r.before.size()) != 0) err << r.name << " record written; ";
    check_raw(err);
    return err.str();
  }

 protected:
  struct watched {
    guarded_image* img;
    std::vector<uint8_t> before;
  };
  // Every NaN f32 of n bytes at p (4-byte groups from p) as 0x7FC00000.
  static void canonical_nans(uint8_t* p, size_t n) {
    for (size_t i = 0; i + 4 <= n; i += 4) {
      uint32_t v;
      std::memcpy(&v, p + i, 4);
      // An exponent of all ones means infinity or not-a-number, and the mantissa tells them apart.
      // 0x7F800000 has a zero mantissa and stays an infinity, while 0x7F800001 is replaced.
      if ((v & 0x7F800000u) == 0x7F800000u && (v & 0x007FFFFFu) != 0) {
        v = 0x7FC00000u;
        std::memcpy(p + i, &v, 4);
      }
    }
  }
  // Joins the destinations and then the output buffers, in the order they were registered, margins
  // included. Two runs of one case can thus be compared with a single vector comparison. Buffers
  // not marked as output, such as scratch, are left out because their contents are nobody's
  // result.
  std::vector<uint8_t> gathered_output(bool canonical) const {
    std::vector<uint8_t> out;
    for (const dest& d : dests_) {
      const auto b = d.got->bytes();
      // Remembers where this image starts in the joined bytes, so that the NaN pass touches the
      // appended copy of this image alone.
      const size_t at = out.size();
      out.insert(out.end(), b.begin(), b.end());
      if (canonical && d.float_samples) canonical_nans(out.data() + at, b.size());
    }
    for (const raw& r : raws_)
      if (r.is_output) {
        const size_t at = out.size();
        out.insert(out.end(), r.at, r.at + r.before.size());
        if (canonical && r.float_values) canonical_nans(out.data() + at, r.before.size());
      }
    return out;
  }
  struct dest {
    std::string name;
    guarded_image* got;
    guarded_image* want;  // the model's output, or null
    std::vector<uint8_t> before;
    int rows;             // lines 0 .. rows - 1 may be written (without a model)
    bool float_samples = false;  // f32 samples: any not-a-number equals any other
  };
  // Holds the address of the live record next to a copy of its bytes. The address points into the
  // case object, so a case must stay where it was built; make_case puts each on the heap.
  struct record {
    const char* name;
    const uint8_t* at;
    std::vector<uint8_t> before;
  };
  struct raw {  // a plain buffer the call may write (tone-mapping state, scratch)
    uint8_t* at;
    std::vector<uint8_t> before;
    bool is_output;
    bool float_values = false;  // f32 throughout (the tone-mapping state)
  };

  // Each image has its own allocation, so the reference returned here, and the pointers kept in
  // sources_ and dests_, stay valid when the vector grows with the next image.
  guarded_image& image(const image_layout& l, uint32_t code) {
    images_.push_back(std::make_unique<guarded_image>(l, code));
    return *images_.back();
  }
  // The snapshot is taken at this moment, so call this after the samples are filled and before the
  // filter runs. The same holds for watch_dest, watch_raw and watch_record.
  void watch_source(guarded_image& img) { sources_.push_back({&img, img.bytes()}); }
  void watch_dest(std::string name, guarded_image& got, guarded_image* want, int rows) {
    dests_.push_back({std::move(name), &got, want, got.bytes(), rows});
  }
  void watch_raw(uint8_t* at, size_t n, bool is_output) {
    raws_.push_back({at, std::vector<uint8_t>(at, at + n), is_output});
  }
  // A record or parameter block the call receives and must not write.
  template <typename T>
  void watch_record(const char* name, const T& r) {
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    records_.push_back({name, p, std::vector<uint8_t>(p, p + sizeof(T))});
  }
  // A place for checks on the plain buffers that go beyond comparing bytes; tone_case uses it for
  // its state and scratch memory. It does nothing by default.
  virtual void check_raw(std::ostringstream&) {}

  std::ostringstream desc_;
  bool found_ = false;  // the getter handed out a filter
  bool has_model_ = false;
  std::vector<std::unique_ptr<guarded_image>> images_;
  std::vector<watched> sources_;
  std::vector<dest> dests_;
  std::vector<raw> raws_;
  std::vector<record> records_;
};

// Both images of a two-image call with the records the host passes.
struct image_pair {
  // The images belong to case_base; these are borrowed pointers. The records are what the filter
  // receives, and their width, height and flags may deliberately differ from the image's real
  // layout.
  guarded_image* dst = nullptr;
  guarded_image* src = nullptr;
  image_buffer dst_rec{}, src_rec{};
};

// ---- planar YUV to RGB ----

class yuv_case final : public case_base {
 public:
  explicit yuv_case(case_source& s) {
    kind_ = int(s.below(3));  // 0 "RGB3", 1 "RGB4", 2 "RGB6"
    const bool wide16 = kind_ == 2;
    // Lines narrower than a vector block take the per-pixel path; the "YU8p"
    // getter tests the destination's width, so such a source comes with a
    // destination record at least 32 wide.
    const int w = s.chance(15) ? s.range(1, 40) : s.chance(90) ? s.range(8, 300) : s.range(8, 1100);
    const int h = s.range(1, 8);
    image_layout sl = make_layout(s, w, h, wide16 ? 2 : 1, 3, wide16 ? 2 : 1);
    image_layout dl = make_layout(s, w, h, wide16 ? 8 : kind_ == 0 ? 3 : 4, 1, wide16 ? 2 : 1);
    // Which record's height counts depends on the format: the destination's for the 16-bit
    // conversion, the source's for the 8-bit ones. The zero goes into that record, while the
    // dimensions of the other one may get random values to show that they are not read.
    const bool empty = s.chance(4);  // a record of height 0 converts nothing
    if (wide16) {
      if (empty) dl.height_override = 0;
      if (s.chance(30)) sl.width_override = s.range(0, 2000);  // not read
      if (s.chance(30)) sl.height_override = s.range(0, 2000);
    } else {
      if (empty) sl.height_override = 0;
      if (w < 32 || s.chance(30)) dl.width_override = s.range(std::max(w, 32), 2000);  // not read
      if (s.chance(30)) dl.height_override = s.range(0, 2000);
    }
    guarded_image& src = image(sl, fourcc(wide16 ? "YUGp" : "YU8p"));
    const uint32_t out = fourcc(kind_ == 0 ? "RGB3" : kind_ == 1 ? "RGB4" : "RGB6");
    guarded_image& dst = image(dl, out);
    guarded_image& want = image(dl, out);
    fill_samples(src, s, wide16 ? 2 : 1);
    p_.src = &src;
    p_.dst = &dst;
    p_.src_rec = src.record(other_flags_or_all_three(s));
    const uint32_t other = random_other_flags(s);
    p_.dst_rec = dst.record(other | (s.chance(50) ? image_flag_top_down : 0u));
    // look_up() builds its request from the two records, so they must be complete before this
    // line.
    fn_ = reinterpret_cast<image_transform_fn>(look_up());
    found_ = fn_ != nullptr;
    // The model runs here in the constructor, into an image of its own with the destination's
    // layout. It is given the destination record's flags and dimensions, overrides included, so
    // that both sides work from the same request.
    image_buffer want_rec = want.record(p_.dst_rec.flags);
    want_rec.width = p_.dst_rec.width;
    want_rec.height = p_.dst_rec.height;
    (kind_ == 0 ? ref_yu8p_to_rgb3 : kind_ == 1 ? ref_yu8p_to_rgb4 : ref_yugp_to_rgb6)(&want_rec, &p_.src_rec);
    has_model_ = true;
    desc_ << "yuv_to_rgb " << code_text(p_.src_rec.fourcc) << " -> " << code_text(p_.dst_rec.fourcc)
          << " " << w << "x" << h << (empty ? " (record height 0)" : "") << " dst flags "
          << p_.dst_rec.flags << "; src " << sl.describe() << "; dst " << dl.describe();
    watch_source(src);
    watch_record("destination", p_.dst_rec);
    watch_record("source", p_.src_rec);
    watch_dest("destination", dst, &want, empty ? 0 : h);
  }

  void* look_up() const override {
    return getter_result(TAVRIX_FAMILY_IMAGE_TRANSFORM, type_of(p_.dst_rec), type_of(p_.src_rec));
  }
  void run() override { if (fn_) fn_(&p_.dst_rec, &p_.src_rec); }

  std::vector<std::function<void()>> strip_calls(int parts) override {
    const int h = p_.dst->layout().height;
    // When the height the filter goes by is not the image's real one, as with the empty record,
    // there is nothing to split and the empty list says so.
    if ((kind_ == 2 ? p_.dst_rec.height : p_.src_rec.height) != h) return {};
    const std::vector<int> b = strip_bounds(h, parts, 1, false);
    std::vector<std::function<void()>> calls;
    for (size_t i = 0; i + 1 < b.size(); ++i) {
      const int y0 = b[i], hs = b[i + 1] - b[i];
      image_buffer s = p_.src_rec, d = p_.dst_rec;
      s.data = line_at(s.data, y0, s.pitch);
      s.height = hs;
      const bool flipped = kind_ == 2 && (d.flags & image_flag_top_down) == 0;
      d.data = line_at(d.data, flipped ? h - y0 - hs : y0, d.pitch);
      d.height = hs;
      // The records are captured by value, so each call keeps its own strip after this function
      // returns. Their data pointers still lead into the case's images, so the case must outlive
      // the calls.
      calls.push_back([f = fn_, s, d]() mutable { f(&d, &s); });
    }
    return calls;
  }

 private:
  int kind_ = 0;
  image_pair p_;
  image_transform_fn fn_ = nullptr;
};

// ---- edge-directed demosaic ----

class edge_case final : public case_base {
 public:
  explicit edge_case(case_source& s) {
    static constexpr const char* codes[] = {"BY8 ", "BA81", "RGGB", "GRBG", "GBRG"};
    const char* code = codes[s.below(5)];
    const int w = 2 * (s.chance(90) ? s.range(18, 150) : s.range(18, 600));
    // A fifth of the heights lie anywhere from 4 to 13 and may be odd; the others are even, from 4
    // to 12. strip_calls turns odd heights down, so most cases must stay splittable.
    const int h = s.chance(20) ? s.range(4, 13) : 2 * s.range(2, 6);
    above_ = s.chance(50);
    below_ = s.chance(50);
    image_layout sl = make_layout(s, w, h, 1, 1, 1);
    sl.lines_above = above_ ? 1 : 0;
    sl.lines_below = below_ ? 1 : 0;
    rgb4_ = s.chance(50);
    image_layout dl = make_layout(s, w, h, rgb4_ ? 4 : 3, 1, 1);
    if (s.chance(30)) dl.width_override = s.range(0, 2000);  // not read
    // The code was picked at run time as a plain pointer, but fourcc takes an array of five
    // characters. The cast is valid because each entry in the table is a literal of four
    // characters and its terminator.
    guarded_image& src = image(sl, fourcc(*reinterpret_cast<const char(*)[5]>(code)));
    guarded_image& dst = image(dl, fourcc(rgb4_ ? "RGB4" : "RGB3"));
    guarded_image& want = image(dl, fourcc(rgb4_ ? "RGB4" : "RGB3"));
    fill_samples(src, s, 1);
    fill_matrix(s, params_);
    params_.contrast = s.hostile_float(-1, 1);
    params_.brightness = s.hostile_float(-1, 1);
    params_.saturation = s.hostile_float(0, 2);
    params_.hue = s.hostile_float(-1, 1);
    p_.src = &src;
    p_.dst = &dst;
    p_.src_rec = src.record(strip_source_flags(s, above_, below_));
    p_.dst_rec = dst.record(picture_destination_flags(s));
    fn_ = reinterpret_cast<transform_by_edge_fn>(look_up());
    found_ = fn_ != nullptr;
    image_buffer want_rec = want.record(p_.dst_rec.flags);
    ref::ref_transform_by_edge(&want_rec, &p_.src_rec, &params_);
    has_model_ = true;
    desc_ << "edge_demosaic " << code_text(p_.src_rec.fourcc) << " -> " << code_text(p_.dst_rec.fourcc)
          << " " << w << "x" << h << " src flags " << p_.src_rec.flags << " dst flags "
          << p_.dst_rec.flags << " apply_matrix " << int(params_.apply_matrix) << " smooth_green "
          << int(params_.smooth_green) << " matrix";
    for (int16_t k : params_.matrix) desc_ << ' ' << k;
    desc_ << "; src " << sl.describe() << "; dst " << dl.describe();
    watch_source(src);
    watch_record("destination", p_.dst_rec);
    watch_record("source", p_.src_rec);
    watch_record("parameter", params_);
    watch_dest("destination", dst, &want, h);
  }

  void* look_up() const override {
    return getter_result(TAVRIX_FAMILY_TRANSFORM_BY_EDGE, type_of(p_.dst_rec), type_of(p_.src_rec));
  }
  void run() override { if (fn_) fn_(&p_.dst_rec, &p_.src_rec, &params_); }

  std::vector<std::function<void()>> strip_calls(int parts) override {
    const int h = p_.src_rec.height;
    if (h % 2 != 0) return {};
    const std::vector<int> b = strip_bounds(h, parts, 4, true);
    std::vector<std::function<void()>> calls;
    for (size_t i = 0; i + 1 < b.size(); ++i) {
      const int y0 = b[i], hs = b[i + 1] - b[i];
      image_buffer s = p_.src_rec, d = p_.dst_rec;
      s.data = line_at(s.data, y0, s.pitch);
      s.height = hs;
      // Flags are only added, so the outer edges keep what the whole image had there. With bounds
      // 0, 4, 8 the first strip (i = 0, 2 < 3) gets a line below and the second (i = 1, 3 < 3
      // fails) does not, unless the full source continues there.
      if (i > 0) s.flags |= image_flag_continues_above;
      if (i + 2 < b.size()) s.flags |= image_flag_continues_below;
      const bool flipped = (d.flags & image_flag_top_down) == 0;
      d.data = line_at(d.data, flipped ? h - y0 - hs : y0, d.pitch);
      d.height = hs;
      // Unlike the records, the parameters are passed by pointer into this case, so a change to
      // params_ would show in calls already made.
      calls.push_back([f = fn_, s, d, prm = &params_]() mutable { f(&d, &s, prm); });
    }
    return calls;
  }

 private:
  bool above_ = false, below_ = false, rgb4_ = false;
  image_pair p_;
  color_transform_params params_{};
  transform_by_edge_fn fn_ = nullptr;
};

// ---- colour transform by matrix ----

class matrix_case final : public case_base {
 public:
  explicit matrix_case(case_source& s) {
    wide_ = s.chance(50);
    static constexpr const char* codes8[] = {"BY8 ", "BA81", "RGGB", "GRBG", "GBRG"};
    static constexpr const char* codes16[] = {"BA16", "GB16", "BG16", "RG16"};
    const char* code = wide_ ? codes16[s.below(4)] : codes8[s.below(5)];
    const int min_w = wide_ ? 12 : 20;
    const int w = 2 * (s.chance(90) ? s.range(min_w / 2, 150) : s.range(min_w / 2, 500));
    above_ = s.chance(50);
    below_ = s.chance(50);
    // Heights are even. An image of 2 lines occurs only when a neighbour above or below exists;
    // one that stands alone has at least 4.
    const int h = 2 * s.range(above_ || below_ ? 1 : 2, 6);
    image_layout sl = make_layout(s, w, h, wide_ ? 2 : 1, 1, wide_ ? 2 : 1);
    sl.lines_above = above_ ? 2 : 0;
    sl.lines_below = below_ ? 2 : 0;
    // Destination: the three formats of the filter, now and then one it
    // does not handle (then nothing may be written).
    struct out_format {
      const char* code;
      int bpp, planes, sample;
    };
    static constexpr out_format outs8[] = {
        {"RGB3", 3, 1, 1}, {"RGB4", 4, 1, 1}, {"YU8p", 1, 3, 1}, {"RGB6", 8, 1, 2}};
    static constexpr out_format outs16[] = {
        {"RGB6", 8, 1, 2}, {"YUGp", 2, 3, 2}, {"YUfp", 4, 3, 4}, {"RGB4", 4, 1, 1}};
    // Entry 3 of each table is the format outside the filter's set and comes up in 8% of the
    // cases. The index must stay in step with the test on the next line, which compares addresses
    // within the same table.
    const out_format& o = (wide_ ? outs16 : outs8)[s.chance(8) ? 3 : s.below(3)];
    handled_ = &o != &(wide_ ? outs16 : outs8)[3];
    image_layout dl = make_layout(s, w, h, o.bpp, o.planes, o.sample);
    if (s.chance(30)) dl.width_override = s.range(0, 2000);  // not read
    if (s.chance(30)) dl.height_override = s.range(0, 2000);
    guarded_image& src = image(sl, fourcc(*reinterpret_cast<const char(*)[5]>(code)));
    const uint32_t out = fourcc(*reinterpret_cast<const char(*)[5]>(o.code));
    guarded_image& dst = image(dl, out);
    guarded_image& want = image(dl, out);
    fill_samples(src, s, wide_ ? 2 : 1);
    fill_matrix(s, params_);
    // Each of these four settings takes a fixed value in half the cases, so about one case in 16
    // has all four fixed and depends on the matrix alone. Hostile values in each of them at once
    // would hide smaller errors behind not-a-numbers.
    params_.contrast = s.chance(50) ? s.hostile_float(-1, 1) : 0.f;
    params_.brightness = s.chance(50) ? s.hostile_float(-0.5f, 0.5f) : 0.f;
    params_.saturation = s.chance(50) ? s.hostile_float(0, 2) : 1.f;
    params_.hue = s.chance(50) ? s.hostile_float(-1, 1) : 0.f;
    p_.src = &src;
    p_.dst = &dst;
    p_.src_rec = src.record(strip_source_flags(s, above_, below_));
    p_.dst_rec = dst.record(other_flags_or_all_three(s));
    fn_ = reinterpret_cast<transform_by_matrix_fn>(look_up());
    found_ = fn_ != nullptr;
    image_buffer want_rec = want.record(p_.dst_rec.flags);
    ref_matrix_filter(wide_ ? 16 : 8, &want_rec, &p_.src_rec, &params_);
    has_model_ = true;
    desc_ << "matrix_transform " << code_text(p_.src_rec.fourcc) << " -> "
          << code_text(p_.dst_rec.fourcc) << " " << w << "x" << h << " src flags "
          << p_.src_rec.flags << " apply_matrix " << int(params_.apply_matrix) << " matrix";
    for (int16_t k : params_.matrix) desc_ << ' ' << k;
    desc_ << " contrast " << float_text(params_.contrast) << " brightness "
          << float_text(params_.brightness) << " saturation " << float_text(params_.saturation)
          << " hue " << float_text(params_.hue) << "; src "
          << sl.describe() << "; dst " << dl.describe();
    watch_source(src);
    watch_record("destination", p_.dst_rec);
    watch_record("source", p_.src_rec);
    watch_record("parameter", params_);
    watch_dest("destination", dst, &want, handled_ ? h : 0);
    dests_.back().float_samples = out == fourcc("YUfp");
  }

  void* look_up() const override {
    return getter_result(TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, type_of(p_.dst_rec), type_of(p_.src_rec));
  }
  void run() override { if (fn_) fn_(&p_.dst_rec, &p_.src_rec, &params_); }

  std::vector<std::function<void()>> strip_calls(int parts) override {
    const int h = p_.src_rec.height;
    const std::vector<int> b = strip_bounds(h, parts, 2, true);
    // Two bounds mean one strip, which is the ordinary call again, so there is nothing to compare.
    if (b.size() < 3) return {};
    std::vector<std::function<void()>> calls;
    for (size_t i = 0; i + 1 < b.size(); ++i) {
      const int y0 = b[i], hs = b[i + 1] - b[i];
      image_buffer s = p_.src_rec, d = p_.dst_rec;
      s.data = line_at(s.data, y0, s.pitch);
      s.height = hs;
      if (i > 0) s.flags |= image_flag_continues_above;
      if (i + 2 < b.size()) s.flags |= image_flag_continues_below;
      // Strips run in the same direction in source and destination, with no flip. The
      // destination's height is left alone: the constructor gives it random values because the
      // filter does not read it.
      d.data = line_at(d.data, y0, d.pitch);
      calls.push_back([f = fn_, s, d, prm = &params_]() mutable { f(&d, &s, prm); });
    }
    return calls;
  }

 private:
  bool wide_ = false, above_ = false, below_ = false, handled_ = true;
  image_pair p_;
  color_transform_params params_{};
  transform_by_matrix_fn fn_ = nullptr;
};

// ---- tone mapping ----

class tone_case final : public case_base {
 public:
  explicit tone_case(case_source& s) {
    static constexpr const char* codes[] = {"BA16", "GB16", "BG16", "RG16", "Y16 "};
    const char* code = codes[s.below(5)];
    // The filter serves any width from 8 up; the getter hands it out for 16
    // and more, and a host may reuse it for narrower images.
    const int w = s.chance(10) ? s.range(8, 15) : s.chance(90) ? s.range(16, 300) : s.range(16, 1000);
    const int h = s.range(2, 10);
    image_layout l = make_layout(s, w, h, 2, 1, 2);
    guarded_image& img = image(l, fourcc(*reinterpret_cast<const char(*)[5]>(code)));
    fill_samples(img, s, 2);
    rec_ = img.record(s.bits32() & 0xff);
    img_ = &img;

    // The filter needs 256 bytes of scratch per column, 76,800 for a width of 300. The smallest
    // width, 8, needs 2048, so taking off up to 300 bytes below cannot wrap around.
    const uint64_t need = uint64_t(256) * uint64_t(w);
    switch (s.below(10)) {
      case 0: scratch_size_ = need - uint64_t(s.range(1, 300)); break;  // too small
      case 1: case 2: scratch_size_ = need + uint64_t(s.range(1, 100)); break;
      default: scratch_size_ = need; break;
    }
    // The scratch buffer ends at the guard, or a few canary bytes before it
    // (then it starts at any byte address).
    scratch_tail_ = s.chance(50) ? 0 : size_t(s.range(1, 31));
    scratch_ = std::make_unique<guarded_region>(size_t(scratch_size_) + scratch_tail_, true);
    fill_noise(scratch_->data(), scratch_->size(), s.bits64());

    // The state needs only 4-byte alignment. Flush against the guard it is
    // 32-byte aligned (its size is a multiple of 32); shifted, it sits 4
    // bytes after a canary word and ends 4 bytes before the guard.
    state_shift_ = s.chance(50) ? 4 : 0;
    state_mem_ = std::make_unique<guarded_region>(sizeof(tonemapping_state) + 2 * state_shift_, true);
    // Fills the margins around the state with a known byte. The state between them is overwritten
    // with noise further down, and check_raw then looks for changes in the margins.
    std::memset(state_mem_->data(), 0xC3, state_mem_->size());
    state_ = reinterpret_cast<tonemapping_state*>(state_mem_->data() + state_shift_);

    // Half the cases take their curve from a few fixed settings: the model
    // then reuses a curve it has built before (ref_build_tone_curve keeps
    // the last ones), which makes such a case several times cheaper. The
    // other half draw every parameter anew.
    static constexpr float inf = std::numeric_limits<float>::infinity();
    static constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    static constexpr float curves[][4] = {  // intensity, global_mix, global_level, contrast
        {1, 0.5f, 0.25f, 0.5f}, {-2, 1, 0.25f, 1},   {8, 0, 2, 2},        {nan, 0.5f, 0.25f, 1},
        {inf, 0.3f, 0.1f, 0.7f}, {-9, 1, 0.25f, 0},  {0.5f, 0.2f, 1.5f, 1.5f}, {3, 0.7f, -0.5f, 0.25f}};
    if (s.chance(50)) {
      const float* c = curves[s.below(std::size(curves))];
      params_.intensity = c[0];
      params_.global_mix = c[1];
      params_.global_level = c[2];
      params_.contrast = c[3];
    } else {
      params_.intensity = s.chance(70) ? s.hostile_float(-10, 10) : float(s.range(-9, 9));
      params_.global_mix = s.chance(60) ? s.hostile_float(0, 1) : float(s.range(0, 1));
      params_.global_level = s.chance(60) ? s.hostile_float(0, 2) : 0.25f;
      params_.contrast = s.chance(60) ? s.hostile_float(0, 2) : float(s.range(0, 2)) * 0.5f;
    }
    // Gain and offset are drawn in both halves because the state's cached values do not include
    // them; they can vary without costing the model a new curve.
    params_.output_gain = s.chance(60) ? s.hostile_float(0, 2) : 1.f;
    params_.output_offset = s.chance(60) ? s.hostile_float(-0.5f, 0.5f) : 0.f;

    // First contents of the state: never built, built for other values,
    // built for these values (a cache hit keeps whatever curve it holds),
    // or the zero record.
    state_kind_ = int(s.below(4));
    uint8_t* st = reinterpret_cast<uint8_t*>(state_);
    fill_noise(st, sizeof(tonemapping_state), s.bits64());
    switch (state_kind_) {
      case 0: {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // A not-a-number compares unequal to everything, itself included, so these cached values
        // cannot match any parameters.
        state_->cached_intensity = state_->cached_global_mix = nan;
        state_->cached_global_level = state_->cached_contrast = nan;
        break;
      }
      case 1: break;
      case 2:
        // The cached values are copied from the parameters while the curve stays random. A filter
        // that rebuilds the curve here gives a result different from one that keeps it, which is
        // how the comparison tells the two apart.
        state_->cached_intensity = params_.intensity;
        state_->cached_global_mix = params_.global_mix;
        state_->cached_global_level = params_.global_level;
        state_->cached_contrast = params_.contrast;
        // Random curve entries, but finite and positive as a real curve:
        // below 16 (2^20 / 2^16).
        for (float& t : state_->tone_curve) {
          uint32_t bits;
          std::memcpy(&bits, &t, 4);
          t = float(bits & 0xFFFFF) / float(1 << 16);
        }
        break;
      default:
        std::memset(st, 0, sizeof(tonemapping_state));
        // Overrides the parameters drawn above so that they equal the cached values in the cleared
        // record. This must come before the model runs and before the description is written.
        params_.intensity = params_.global_mix = params_.global_level = params_.contrast = 0.f;
        break;
    }
    fn_ = reinterpret_cast<tonemapping_fn>(look_up());
    found_ = fn_ != nullptr;
    // The model works on copies of the image, the state and the scratch.
    guarded_image& want = image(l, rec_.fourcc);
    // The filter works in place, so the model needs the same starting pixels and margins. The copy
    // is taken before anything has run, as is the copy of the state on the next line.
    std::memcpy(want.region_begin(), img.region_begin(), img.region_size());
    want_state_.assign(st, st + sizeof(tonemapping_state));
    std::vector<uint8_t> want_scratch(static_cast<size_t>(scratch_size_));
    image_buffer want_rec = want.record(rec_.flags);
    ref_tonemapping_filter(&want_rec, &params_, reinterpret_cast<tonemapping_state*>(want_state_.data()),
                           want_scratch.data(), scratch_size_);
    has_model_ = true;
    desc_ << "tonemapping " << code_text(rec_.fourcc) << " " << w << "x" << h << " scratch "
          << scratch_size_ << " (need " << need << ", " << scratch_tail_ << " bytes before the guard) state kind " << state_kind_ << " shift "
          << state_shift_ << " params " << float_text(params_.intensity) << ' '
          << float_text(params_.global_mix) << ' ' << float_text(params_.global_level) << ' '
          << float_text(params_.contrast) << ' ' << float_text(params_.output_gain) << ' '
          << float_text(params_.output_offset) << "; " << l.describe();
    watch_dest("image", img, &want, h);
    watch_record("image", rec_);
    watch_record("parameter", params_);
    // check_raw finds the state as raws_[0] and the scratch as raws_[1], so these two calls must
    // keep their order. The shift is 0 or 4, so 4-byte groups counted from the start of the region
    // still line up with the floats in the state.
    watch_raw(state_mem_->data(), state_mem_->size(), true);
    raws_.back().float_values = true;
    watch_raw(scratch_->data(), scratch_->size(), false);
  }

  void* look_up() const override {
    auto g = reinterpret_cast<in_place_filter_getter>(case_export(TAVRIX_FAMILY_TONEMAPPING));
    // Only the request is widened to 16. The record passed by run() keeps the real width, so
    // widths of 8 to 15 reach the filter as they are.
    image_type t = type_of(rec_);
    t.width = std::max(t.width, 16);
    return g ? g(&t, TAVRIX_CPU_FEATURE_AVX2) : nullptr;
  }
  void run() override { if (fn_) fn_(&rec_, &params_, state_, scratch_->data(), scratch_size_); }

 protected:
  // On x86-64 the model's arithmetic meets not-a-number operands in the
  // order of the module's AVX2 rows, and the curves agree bit for bit;
  // elsewhere the processor's own rule picks among NaN operands (aarch64
  // prefers a signalling one), so only the NaN payloads may differ there.
  static bool same_up_to_nan_payloads(const uint8_t* a, const uint8_t* b, size_t n) {
#if defined(__x86_64__)
    (void)a, (void)b, (void)n;
    return false;
#else
    // Compares float by float and accepts a pair of differing values only when both are
    // not-a-number. The bytes left after the last group of four must match exactly.
    for (size_t i = 0; i + 4 <= n; i += 4) {
      float x, y;
      std::memcpy(&x, a + i, 4);
      std::memcpy(&y, b + i, 4);
      if (std::memcmp(&x, &y, 4) != 0 && !(std::isnan(x) && std::isnan(y))) return false;
    }
    return std::memcmp(a + n / 4 * 4, b + n / 4 * 4, n % 4) == 0;
#endif
  }

  void check_raw(std::ostringstream& err) override {
    const raw& st = raws_[0];
    const uint8_t* now = st.at;
    const uint8_t* state_now = now + state_shift_;
    if (std::memcmp(state_now, want_state_.data(), want_state_.size()) != 0 &&
        !same_up_to_nan_payloads(state_now, want_state_.data(), want_state_.size())) {
      // The search needs no end test, since the comparison above has already found a differing
      // byte.
      size_t i = 0;
      while (state_now[i] == want_state_[i]) ++i;
      err << "state differs from the model's at byte " << i << "; ";
    }
    // With a shift of 0 there is no margin, and comparing zero bytes counts as equal, so the
    // unshifted state needs no case of its own here or in the test of the bytes after it.
    if (std::memcmp(now, st.before.data(), state_shift_) != 0) err << "byte before the state written; ";
    const size_t end = state_shift_ + sizeof(tonemapping_state);
    if (std::memcmp(now + end, st.before.data() + end, st.before.size() - end) != 0)
      err << "byte after the state written; ";
    const raw& sc = raws_[1];
    if (std::memcmp(sc.at + scratch_size_, sc.before.data() + scratch_size_, scratch_tail_) != 0)
      err << "byte after the scratch buffer written; ";
    // The unused field must keep the bytes it had before the call. The model's comparison alone
    // would not settle this, because a model that wrote the field in the same way would hide it.
    const size_t gap = state_shift_ + offsetof(tonemapping_state, unused);
    if (std::memcmp(now + gap, st.before.data() + gap, sizeof state_->unused) != 0)
      err << "unused bytes of the state written; ";
    // With too little scratch the call must change nothing at all, so state, scratch and image are
    // each compared with their snapshots, margins included, whatever the model did.
    if (scratch_size_ < uint64_t(256) * uint64_t(rec_.width)) {
      if (std::memcmp(now, st.before.data(), st.before.size()) != 0)
        err << "state written although the scratch buffer is too small; ";
      if (std::memcmp(sc.at, sc.before.data(), sc.before.size()) != 0)
        err << "scratch written although it is too small; ";
      if (first_difference(*img_, dests_[0].before) >= 0)
        err << "image written although the scratch buffer is too small; ";
    }
  }

 private:
  guarded_image* img_ = nullptr;
  image_buffer rec_{};
  tonemapping_params params_{};
  std::unique_ptr<guarded_region> scratch_, state_mem_;
  uint64_t scratch_size_ = 0;
  size_t state_shift_ = 0, scratch_tail_ = 0;
  int state_kind_ = 0;
  tonemapping_state* state_ = nullptr;
  std::vector<uint8_t> want_state_;  // the state record after the model's call
  tonemapping_fn fn_ = nullptr;
};

// ---- sharpness and denoise ----

class sharpness_case final : public case_base {
 public:
  explicit sharpness_case(case_source& s) {
    planar_ = s.chance(50);
    const int w = s.chance(90) ? s.range(8, 200) : s.range(8, 700);
    const int h = s.chance(80) ? s.range(2, 12) : s.range(2, 30);
    above_ = s.chance(50);
    below_ = s.chance(50);
    const int planes = planar_ ? 3 : 1;
    image_layout sl = make_layout(s, w, h, 2, planes, 2);
    sl.lines_above = above_ ? 2 : 0;
    sl.lines_below = below_ ? 2 : 0;
    image_layout dl = make_layout(s, w, h, 2, planes, 2);
    const uint32_t code = fourcc(planar_ ? "YUGp" : "Y16 ");
    guarded_image& src = image(sl, code);
    guarded_image& dst = image(dl, code);
    guarded_image& want = image(dl, code);
    fill_samples(src, s, 2);
    // Half the cases draw from 0 to 14, a quarter step just beyond that on both sides, and a
    // quarter use any 32-bit value, negative ones included.
    switch (s.below(4)) {
      case 0: sharpness_ = s.range(-2, 16); break;
      case 1: sharpness_ = int32_t(s.bits32()); break;
      default: sharpness_ = s.range(0, 14); break;
    }
    switch (s.below(5)) {
      case 0: denoise_ = s.range(-6, 40); break;
      case 1: denoise_ = int32_t(s.bits32()); break;
      // The ends of the 32-bit range, where careless arithmetic overflows first: the minimum, for
      // one, has no positive counterpart in 32 bits.
      case 2: denoise_ = s.chance(50) ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max(); break;
      default: denoise_ = s.range(0, 25); break;
    }
    p_.src = &src;
    p_.dst = &dst;
    p_.src_rec = src.record(strip_source_flags(s, above_, below_));
    p_.dst_rec = dst.record(other_flags_or_all_three(s));
    fn_ = reinterpret_cast<sharpness_denoise_fn>(look_up());
    found_ = fn_ != nullptr;
    image_buffer want_rec = want.record(p_.dst_rec.flags);
    ref_sharpness_denoise_filter(&want_rec, &p_.src_rec, sharpness_, denoise_);
    has_model_ = true;
    desc_ << "sharpness_denoise " << code_text(code) << " " << w << "x" << h << " src flags "
          << p_.src_rec.flags << " sharpness " << sharpness_ << " denoise " << denoise_ << "; src "
          << sl.describe() << "; dst " << dl.describe();
    watch_source(src);
    watch_record("destination", p_.dst_rec);
    watch_record("source", p_.src_rec);
    watch_dest("destination", dst, &want, h);
  }

  void* look_up() const override {
    return getter_result(TAVRIX_FAMILY_SHARPNESS_DENOISE, type_of(p_.dst_rec), type_of(p_.src_rec));
  }
  void run() override { if (fn_) fn_(&p_.dst_rec, &p_.src_rec, sharpness_, denoise_); }

  std::vector<std::function<void()>> strip_calls(int parts) override {
    const int w = p_.src_rec.width, h = p_.src_rec.height;
    // Chroma is smoothed only in images of at least 24 x 8, so a smoothed
    // frame splits into strips of at least 8 lines.
    const bool smoothed = planar_ && denoise_ != 0 && w >= 24 && h >= 8;
    const std::vector<int> b = strip_bounds(h, parts, smoothed ? 8 : 2, false);
    if (b.size() < 3) return {};
    std::vector<std::function<void()>> calls;
    for (size_t i = 0; i + 1 < b.size(); ++i) {
      const int y0 = b[i], hs = b[i + 1] - b[i];
      image_buffer s = p_.src_rec, d = p_.dst_rec;
      s.data = line_at(s.data, y0, s.pitch);
      s.height = hs;
      if (i > 0) s.flags |= image_flag_continues_above;
      if (i + 2 < b.size()) s.flags |= image_flag_continues_below;
      d.data = line_at(d.data, y0, d.pitch);
      d.height = hs;
      calls.push_back([f = fn_, s, d, sh = sharpness_, dn = denoise_]() mutable { f(&d, &s, sh, dn); });
    }
    return calls;
  }

 private:
  bool planar_ = false, above_ = false, below_ = false;
  int32_t sharpness_ = 0, denoise_ = 0;
  image_pair p_;
  sharpness_denoise_fn fn_ = nullptr;
};

// ---- gradient demosaic ----

// A parameter block a host may pass: a camera-like, random or hostile
// matrix (hostile only for integer outputs, where the clamp settles it),
// any option bytes.
demosaic_params random_demosaic_params(case_source& s, bool finite) {
  demosaic_params p{};
  const int kind = int(s.below(finite ? 2 : 3));
  // Kind 0 draws thousandths from -2 to 3. Kind 1 has 1.6 on the diagonal (i = 0, 4, 8) and -0.3
  // elsewhere, so each row sums to 1 and equal inputs stay equal. Kind 2, open when finite is
  // false, may hold any special value.
  for (int i = 0; i < 9; ++i)
    p.matrix[i] = kind == 0   ? float(s.range(-2000, 3000)) / 1000.f
                  : kind == 1 ? (i % 4 == 0 ? 1.6f : -0.3f)
                              : s.hostile_float(-4, 4);
  // An option byte may be any nonzero value, not just 1, so 0x80 and 0xFF catch code that tests
  // for 1 or looks at a single bit.
  const uint8_t on[] = {0, 1, 0x80, 0xff};
  p.apply_matrix = on[s.below(4)];
  p.perceptual = on[s.below(4)];
  p.significant_bits = uint8_t(s.chance(50) ? s.range(0, 20) : s.below(256));
  p.reserved = uint8_t(s.below(256));
  return p;
}

class gradient_case final : public case_base {
 public:
  explicit gradient_case(case_source& s) {
    static constexpr const char* codes[] = {"BY8 ", "BA81", "RGGB", "GRBG", "GBRG",
                                            "BA16", "GB16", "BG16", "RG16"};
    const int k = int(s.below(9));
    // Entries 5 to 8 of the table are the 16-bit mosaics, so the order of the codes matters. It
    // decides the bytes per pixel and how the samples are filled.
    const bool wide = k >= 5;
    const int w = 2 * (s.chance(90) ? s.range(8, 150) : s.range(8, 400));
    above_ = s.chance(50);
    below_ = s.chance(50);
    const int h = s.range(TAVRIX_GRADIENT_MIN_HEIGHT, s.chance(70) ? 12 : 30);
    image_layout sl = make_layout(s, w, h, wide ? 2 : 1, 1, wide ? 2 : 1);
    sl.lines_above = above_ ? TAVRIX_GRADIENT_REACH : 0;
    sl.lines_below = below_ ? TAVRIX_GRADIENT_REACH : 0;
    struct out_format {
      const char* code;
      int bpp, planes, sample;
    };
    static constexpr out_format outs[] = {{"RGB3", 3, 1, 1}, {"RGB4", 4, 1, 1}, {"RGB6", 8, 1, 2},
                                          {"YUGp", 2, 3, 2}, {"YUfp", 4, 3, 4}};
    const out_format& o = outs[s.below(5)];
    image_layout dl = make_layout(s, w, h, o.bpp, o.planes, o.sample);
    if (s.chance(30)) dl.width_override = s.range(0, 2000);  // not read
    guarded_image& src = image(sl, fourcc(*reinterpret_cast<const char(*)[5]>(codes[k])));
    const uint32_t out = fourcc(*reinterpret_cast<const char(*)[5]>(o.code));
    guarded_image& dst = image(dl, out);
    guarded_image& want = image(dl, out);
    fill_samples(src, s, wide ? 2 : 1);
    params_ = random_demosaic_params(s, false);
    p_.src = &src;
    p_.dst = &dst;
    p_.src_rec = src.record(strip_source_flags(s, above_, below_));
    p_.dst_rec = dst.record(picture_destination_flags(s));
    fn_ = reinterpret_cast<transform_by_gradient_fn>(look_up());
    found_ = fn_ != nullptr;
    image_buffer want_rec = want.record(p_.dst_rec.flags);
    ref::ref_transform_by_gradient(&want_rec, &p_.src_rec, &params_);
    has_model_ = true;
    desc_ << "gradient_demosaic " << code_text(p_.src_rec.fourcc) << " -> "
          << code_text(p_.dst_rec.fourcc) << " " << w << "x" << h << " src flags "
          << p_.src_rec.flags << " dst flags " << p_.dst_rec.flags << " apply_matrix "
          << int(params_.apply_matrix) << " perceptual " << int(params_.perceptual) << " bits "
          << int(params_.significant_bits) << " matrix";
    for (float m : params_.matrix) desc_ << ' ' << float_text(m);
    desc_ << "; src " << sl.describe() << "; dst " << dl.describe();
    watch_source(src);
    watch_record("destination", p_.dst_rec);
    watch_record("source", p_.src_rec);
    watch_record("parameter", params_);
    watch_dest("destination", dst, &want, h);
    dests_.back().float_samples = out == fourcc("YUfp");
  }

  void* look_up() const override {
    return getter_result(TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT, type_of(p_.dst_rec),
                         type_of(p_.src_rec));
  }
  void run() override { if (fn_) fn_(&p_.dst_rec, &p_.src_rec, &params_); }

  // Strips of at least the minimum height, starting on even lines.
  std::vector<std::function<void()>> strip_calls(int parts) override {
    const int h = p_.src_rec.height;
    // The starts are even, so each strip begins in the same phase of the two-line mosaic pattern
    // as the whole image. An odd height is allowed, and its extra line falls to the last strip.
    const std::vector<int> b = strip_bounds(h, parts, TAVRIX_GRADIENT_MIN_HEIGHT, true);
    if (b.size() < 3) return {};
    std::vector<std::function<void()>> calls;
    for (size_t i = 0; i + 1 < b.size(); ++i) {
      const int y0 = b[i], hs = b[i + 1] - b[i];
      image_buffer s = p_.src_rec, d = p_.dst_rec;
      s.data = line_at(s.data, y0, s.pitch);
      s.height = hs;
      if (i > 0) s.flags |= image_flag_continues_above;
      if (i + 2 < b.size()) s.flags |= image_flag_continues_below;
      const bool flipped = (d.flags & image_flag_top_down) == 0 && d.height != 0;
      d.data = line_at(d.data, flipped ? d.height - y0 - hs : y0, d.pitch);
      d.height = hs;
      calls.push_back([f = fn_, s, d, prm = &params_]() mutable { f(&d, &s, prm); });
    }
    return calls;
  }

 private:
  bool above_ = false, below_ = false;
  image_pair p_;
  demosaic_params params_{};
  transform_by_gradient_fn fn_ = nullptr;
};

}  // namespace

std::unique_ptr<filter_case> make_case(family f, case_source& src, case_reach reach) {
  // Any reach but the ordinary one is handed over with the source untouched, so the choices start
  // at the first draw there too.
  if (reach != case_reach::ordinary) return make_sparse_case(f, src, reach);
  std::unique_ptr<filter_case> c;
  switch (f) {
    case family::yuv_to_rgb: c = std::make_unique<yuv_case>(src); break;
    case family::edge_demosaic: c = std::make_unique<edge_case>(src); break;
    case family::matrix_transform: c = std::make_unique<matrix_case>(src); break;
    case family::tonemapping: c = std::make_unique<tone_case>(src); break;
    case family::sharpness_denoise: c = std::make_unique<sharpness_case>(src); break;
    case family::gradient_demosaic: c = std::make_unique<gradient_case>(src); break;
  }
  return c;
}

// A constructed case keeps the filter it fetched, so this affects run() only for cases made
// afterwards. The tone-mapping look_up() reads the pointer anew at each call. It is a plain
// variable without a lock, so set it before other threads build cases.
void use_export(export_fn lookup) { case_export = lookup; }

}  // namespace tavrix::test
