// SPDX-License-Identifier: MIT
// Random calls whose records reach gigabytes (case_reach other than
// ordinary), for every family: pitch 0, INT32_MIN, pitches and plane
// offsets whose line offsets come near the 32-bit limit, widths from 2^23
// pixels and lines longer than 2^31 bytes. Every image is a sparse_image:
// the filter runs over all of it, a fault or a write outside the rows'
// bytes is caught everywhere, and the results are compared with the model
// at the rows' ends, where the model runs on narrow windows cut from them.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>

#include "image/image.h"
#include "reference/edge_demosaic_ref.h"
#include "reference/gradient_demosaic_ref.h"
#include "reference/matrix_transform_ref.h"
#include "reference/sharpness_denoise_ref.h"
#include "reference/tonemapping_ref.h"
#include "reference/yuv_to_rgb_ref.h"
#include "support/case_parts.h"
#include "support/random_cases.h"
#include "support/sparse_image.h"

namespace tavrix::test {
namespace {

constexpr int64_t two31 = int64_t(1) << 31;
// Pixels of the windows at the rows' ends, and of the compared columns in
// long rows: the window's own far end (its last block, border pixels and
// neighbourhoods) stays more than 40 pixels away from them.
constexpr int32_t window_pixels = 2048;
constexpr int32_t far_end_pixels = 64;

// The largest magnitude of a negative (or positive) pitch whose line
// offsets y * pitch fit in 32 bits for every line y from -above to last.
int64_t pitch_bound(int above, int last, bool negative) {
  const int64_t down = two31, up = two31 - 1;  // limits below and above 0
  int64_t b = negative ? down : up;
  if (last > 0) b = std::min(b, (negative ? down : up) / last);
  if (above > 0) b = std::min(b, (negative ? up : down) / above);
  return b;
}

// A pitch for an image whose rows of `row` bytes are touched from line
// -above to line `last`: 0, INT32_MIN where the lines allow it, the most
// negative or most positive one that fits (less a little, now and then a
// multiple of 32 for the streaming kernels), or one just past the row.
// Without `zero`, no 0 (the destinations of long rows: with every line on
// the same bytes, no row end would be compared).
int32_t far_pitch(case_source& s, int above, int last, int64_t row, bool zero) {
  const int64_t neg = pitch_bound(above, last, true), pos = pitch_bound(above, last, false);
  const auto less_a_little = [&](int64_t b) {
    const int64_t p = b - s.range(0, 64);
    return s.chance(40) ? p / 32 * 32 : p;
  };
  switch (s.below(zero ? 6 : 5) + (zero ? 0 : 1)) {
    case 0: return 0;
    case 1:
    case 2:
      if (neg == two31) return std::numeric_limits<int32_t>::min();
      return int32_t(-less_a_little(neg));
    case 3: return int32_t(less_a_little(pos));
    default: {
      const bool negative = s.chance(50);
      const int64_t p = std::min(row + s.range(0, 100), negative ? neg : pos);
      return int32_t(negative ? -p : p);
    }
  }
}

// 2 * plane_offset fits in 32 bits: the planes one after the other, all on
// the same bytes (only with `zero`), or 2^30 apart less a little (2^30
// itself only below: 2 * 2^30 does not fit).
int32_t far_plane_offset(case_source& s, int64_t plane_extent, bool zero) {
  const bool negative = s.chance(30);
  const int64_t most = (int64_t(1) << 30) - (negative ? 0 : 1) - s.range(0, 64);
  int64_t po = 0;
  switch (s.below(zero ? 4 : 3) + (zero ? 0 : 1)) {
    case 0: po = 0; break;
    case 1: po = most; break;
    default: po = std::min(plane_extent + s.range(0, 200), most); break;
  }
  return int32_t(negative ? -po : po);
}

// A width for the reach: a few hundred pixels (far apart), 2^23 and a
// little more, or just enough for rows of `widest_bpp` bytes per pixel to
// pass 2^31 bytes.
int32_t reach_width(case_source& s, case_reach r, int min_w, int widest_bpp, bool even) {
  int64_t w = 0;
  switch (r) {
    case case_reach::long_lines: w = (int64_t(1) << 23) + s.range(0, 4096); break;
    case case_reach::lines_past_2gib: w = two31 / widest_bpp + 1 + s.range(0, 64); break;
    default: w = s.range(min_w, 300); break;
  }
  if (even) w += w & 1;
  return int32_t(w);
}

// Line 0 at a page start (32-byte aligned), a multiple of 32 after it, or
// any byte.
int start_shift(case_source& s) {
  switch (s.below(3)) {
    case 0: return 0;
    case 1: return 32 * s.range(1, 100);
    default: return s.range(1, 4095);
  }
}

// The layout of one image; `zero_pitch` lets its lines (and planes) all
// lie on the same bytes.
sparse_layout far_layout(case_source& s, int32_t w, int h, int bpp, int planes, int above,
                         int below, bool zero_pitch = true) {
  sparse_layout l;
  l.width = w;
  l.height = h;
  l.bytes_per_pixel = bpp;
  l.planes = planes;
  l.lines_above = above;
  l.lines_below = below;
  l.edge_pixels = window_pixels;
  l.start_shift = start_shift(s);
  l.pitch = far_pitch(s, above, h - 1 + below, l.row_bytes(), zero_pitch);
  if (planes > 1) {
    const int64_t lines = int64_t(above) + h + below;
    l.plane_offset =
        far_plane_offset(s, std::abs(int64_t(l.pitch)) * (lines - 1) + l.row_bytes(), zero_pitch);
  }
  return l;
}

const char* reach_name(case_reach r) {
  switch (r) {
    case case_reach::far_apart: return "far apart";
    case case_reach::long_lines: return "long lines";
    case case_reach::lines_past_2gib: return "lines past 2 GiB";
    default: return "ordinary";
  }
}

// One call over sparse images, with the model's results at the rows' ends.
class sparse_case final : public filter_case {
 public:
  // The images' records at the call, and the same records for the windows
  // (one set for the left window, one for the right).
  using records = std::vector<image_buffer>;

  std::string describe() const override { return desc_.str(); }
  bool has_model() const override { return true; }
  void* look_up() const override { return look_up_(); }
  void run() override {
    if (found_) call_(records_);
  }
  void reset() override {
    for (part& p : parts_)
      if (p.written) p.img->restore(p.before);
  }
  std::vector<uint8_t> output() const override {
    std::vector<uint8_t> out;
    for (const part& p : parts_)
      if (p.written) {
        const std::vector<uint8_t> b = p.img->snapshot();
        out.insert(out.end(), b.begin(), b.end());
      }
    return out;
  }
  // The reaching cases compare only sample ends with the model; builds are
  // not compared on them.
  std::vector<uint8_t> output_up_to_nan_payloads() const override { return output(); }
  std::string check() override {
    std::ostringstream err;
    if (!found_) err << "the getter refused the case; ";
    for (size_t i = 0; i < parts_.size(); ++i) {
      const part& p = parts_[i];
      const int64_t canary = p.img->first_canary_change();
      if (canary >= 0) err << p.name << ": written outside its rows, " << canary << " bytes from line 0; ";
      if (!p.written && p.img->snapshot() != p.before) err << p.name << " changed; ";
      if (p.written && comparable(p)) {
        const std::string d = p.img->compare_ends(*p.left, *p.right, p.rows, compared_);
        if (!d.empty()) err << p.name << ": " << d << "; ";
      }
      if (std::memcmp(&records_[i], &record_copies_[i], sizeof(image_buffer)) != 0)
        err << p.name << " record written; ";
    }
    if (extra_check_) err << extra_check_();
    return err.str();
  }

  // Adds an image filled with random bytes; `rows` lines of a written image
  // are compared with the model. An image rewritten in place reads what it
  // has already written where its rows overlap.
  void add(const char* name, const sparse_layout& l, uint32_t code, uint32_t flags, bool written,
           int rows, case_source& s, bool in_place = false) {
    part p;
    p.name = name;
    p.in_place = in_place;
    p.img = std::make_unique<sparse_image>(l, code);
    test_rng fill(s.bits64());
    p.img->fill_random(fill);
    p.before = p.img->snapshot();
    p.written = written;
    p.rows = rows;
    records_.push_back(p.img->record(flags));
    desc_ << "; " << name << " " << l.describe();
    parts_.push_back(std::move(p));
  }

  // After every image was added: cut the windows and run the model on them.
  void run_model(const std::function<void(records&)>& model) {
    const int32_t w = parts_[0].img->layout().width;
    const int32_t n = std::min(w, window_pixels);
    compared_ = w <= window_pixels ? w : window_pixels - far_end_pixels;
    // Rows no longer than a window are one window, modelled once.
    const bool one = w <= window_pixels;
    for (part& p : parts_) {
      p.left = p.img->window(0, n);
      const int32_t x0 = p.img->right_window_start(n);
      if (!one) p.right_own = p.img->window(x0, w - x0);
      p.right = one ? p.left.get() : p.right_own.get();
    }
    for (int side = 0; side < (one ? 1 : 2); ++side) {
      const bool right = side == 1;
      records r;
      for (size_t i = 0; i < parts_.size(); ++i) {
        const guarded_image& win = right ? *parts_[i].right : *parts_[i].left;
        image_buffer b = win.record(records_[i].flags);
        b.fourcc = records_[i].fourcc;
        r.push_back(b);
      }
      model(r);
    }
    record_copies_ = records_;
  }

  std::ostringstream desc_;
  bool found_ = false;
  std::function<void*()> look_up_;
  std::function<void(records&)> call_;
  std::function<std::string()> extra_check_;
  records records_;

 private:
  struct part {
    std::string name;
    std::unique_ptr<sparse_image> img;
    std::unique_ptr<guarded_image> left, right_own;
    guarded_image* right = nullptr;  // right_own, or left when one window holds the row
    std::vector<uint8_t> before;
    bool written = false, in_place = false;
    int rows = 0;
  };
  // The row ends no other row covers hold the model's results, except in
  // an image rewritten in place whose rows overlap with a negative pitch
  // (or 0): a line then reads its partner below from bytes the lines
  // before it have rewritten. With a positive pitch each line's partner
  // still lies ahead of everything written so far.
  static bool comparable(const part& p) {
    return !p.in_place || !p.img->rows_overlap() || p.img->layout().pitch > 0;
  }
  std::vector<part> parts_;
  records record_copies_;
  int32_t compared_ = 0;
};

template <typename Fn>
void set_two_image_call(sparse_case& c, const char* family_getter,
                        std::function<void(Fn, sparse_case::records&)> call) {
  c.look_up_ = [&c, family_getter] {
    return getter_result(family_getter, type_of(c.records_[0]), type_of(c.records_[1]));
  };
  const auto fn = reinterpret_cast<Fn>(c.look_up_());
  c.found_ = fn != nullptr;
  c.call_ = [fn, call](sparse_case::records& r) { call(fn, r); };
}

// Heights: a few lines far apart; the fewest the family takes otherwise.
int reach_height(case_source& s, case_reach r, int fewest, int most) {
  return r == case_reach::far_apart ? s.range(fewest, most) : fewest;
}

// ---- the families; image 0 is the destination, image 1 the source ----

std::unique_ptr<filter_case> sparse_yuv(case_source& s, case_reach r) {
  auto c = std::make_unique<sparse_case>();
  const int kind = int(s.below(3));  // 0 "RGB3", 1 "RGB4", 2 "RGB6"
  const bool wide = kind == 2;
  const int dst_bpp = wide ? 8 : kind == 0 ? 3 : 4, src_bpp = wide ? 2 : 1;
  // "YU8p" destinations of fewer than 32 pixels are refused by the getter.
  const int32_t w = reach_width(s, r, wide ? 1 : 32, dst_bpp, false);
  const int h = reach_height(s, r, 1, 3);
  const uint32_t out = fourcc(kind == 0 ? "RGB3" : kind == 1 ? "RGB4" : "RGB6");
  c->desc_ << "yuv_to_rgb (" << reach_name(r) << ") " << code_text(out) << " " << w << "x" << h;
  c->add("destination", far_layout(s, w, h, dst_bpp, 1, 0, 0, r == case_reach::far_apart), out,
         s.chance(50) ? image_flag_top_down : 0u, true, h, s);
  c->add("source", far_layout(s, w, h, src_bpp, 3, 0, 0), fourcc(wide ? "YUGp" : "YU8p"), 0, false,
         0, s);
  set_two_image_call<image_transform_fn>(*c, TAVRIX_FAMILY_IMAGE_TRANSFORM,
                                         [](image_transform_fn f, sparse_case::records& rec) {
                                           f(&rec[0], &rec[1]);
                                         });
  c->run_model([kind](sparse_case::records& rec) {
    (kind == 0 ? ref_yu8p_to_rgb3 : kind == 1 ? ref_yu8p_to_rgb4 : ref_yugp_to_rgb6)(&rec[0], &rec[1]);
  });
  return c;
}

// Continuation lines above and below under the source's flags.
struct neighbours {
  bool above, below;
  uint32_t flags() const {
    return (above ? image_flag_continues_above : 0u) | (below ? image_flag_continues_below : 0u);
  }
};

std::unique_ptr<filter_case> sparse_edge(case_source& s, case_reach r) {
  auto c = std::make_unique<sparse_case>();
  static constexpr const char* codes[] = {"BY8 ", "BA81", "RGGB", "GRBG", "GBRG"};
  const uint32_t code = fourcc(*reinterpret_cast<const char(*)[5]>(codes[s.below(5)]));
  const bool rgb4 = s.chance(50);
  const int32_t w = reach_width(s, r, TAVRIX_EDGE_MIN_WIDTH, rgb4 ? 4 : 3, true);
  const int h = reach_height(s, r, TAVRIX_EDGE_MIN_HEIGHT, 9);
  const neighbours n{s.chance(50), s.chance(50)};
  auto params = std::make_shared<color_transform_params>();
  fill_matrix(s, *params);
  c->desc_ << "edge_demosaic (" << reach_name(r) << ") " << code_text(code) << " -> "
           << (rgb4 ? "\"RGB4\"" : "\"RGB3\"") << " " << w << "x" << h << " apply_matrix "
           << int(params->apply_matrix) << " smooth_green " << int(params->smooth_green);
  const uint32_t out = fourcc(rgb4 ? "RGB4" : "RGB3");
  c->add("destination", far_layout(s, w, h, rgb4 ? 4 : 3, 1, 0, 0, r == case_reach::far_apart), out,
         s.chance(50) ? image_flag_top_down : 0u, true, h, s);
  c->add("source", far_layout(s, w, h, 1, 1, n.above, n.below), code, n.flags(), false, 0, s);
  set_two_image_call<transform_by_edge_fn>(
      *c, TAVRIX_FAMILY_TRANSFORM_BY_EDGE,
      [params](transform_by_edge_fn f, sparse_case::records& rec) { f(&rec[0], &rec[1], params.get()); });
  c->run_model([params](sparse_case::records& rec) {
    ref::ref_transform_by_edge(&rec[0], &rec[1], params.get());
  });
  return c;
}

std::unique_ptr<filter_case> sparse_matrix(case_source& s, case_reach r) {
  auto c = std::make_unique<sparse_case>();
  const bool wide = s.chance(50);
  static constexpr const char* codes8[] = {"BY8 ", "BA81", "RGGB", "GRBG", "GBRG"};
  static constexpr const char* codes16[] = {"BA16", "GB16", "BG16", "RG16"};
  const char* code = wide ? codes16[s.below(4)] : codes8[s.below(5)];
  struct out_format {
    const char* code;
    int bpp, planes;
  };
  static constexpr out_format outs8[] = {{"RGB3", 3, 1}, {"RGB4", 4, 1}, {"YU8p", 1, 3}};
  static constexpr out_format outs16[] = {{"RGB6", 8, 1}, {"YUGp", 2, 3}, {"YUfp", 4, 3}};
  // Past 2 GiB the widest pixels make the fewest of them.
  const out_format& o = (wide ? outs16 : outs8)[r == case_reach::lines_past_2gib ? wide ? 0 : 1 : s.below(3)];
  const int32_t w = reach_width(s, r, wide ? TAVRIX_MATRIX_MIN_WIDTH_16 : TAVRIX_MATRIX_MIN_WIDTH_8,
                                o.bpp, true);
  const neighbours n = r == case_reach::lines_past_2gib ? neighbours{true, s.chance(50)}
                                                        : neighbours{s.chance(50), s.chance(50)};
  const int fewest = n.above || n.below ? 2 : 4;
  const int h = reach_height(s, r, fewest / 2, 4) * 2;
  auto params = std::make_shared<color_transform_params>();
  fill_matrix(s, *params);
  params->contrast = float(s.range(-50, 50)) / 100.f;
  params->brightness = float(s.range(-20, 20)) / 100.f;
  params->saturation = float(s.range(0, 200)) / 100.f;
  params->hue = float(s.range(-100, 100)) / 100.f;
  const uint32_t out = fourcc(*reinterpret_cast<const char(*)[5]>(o.code));
  const uint32_t in = fourcc(*reinterpret_cast<const char(*)[5]>(code));
  c->desc_ << "matrix_transform (" << reach_name(r) << ") " << code_text(in) << " -> "
           << code_text(out) << " " << w << "x" << h << " src flags " << n.flags();
  c->add("destination", far_layout(s, w, h, o.bpp, o.planes, 0, 0, r == case_reach::far_apart), out, 0, true, h, s);
  c->add("source", far_layout(s, w, h, wide ? 2 : 1, 1, 2 * n.above, 2 * n.below), in, n.flags(),
         false, 0, s);
  set_two_image_call<transform_by_matrix_fn>(
      *c, TAVRIX_FAMILY_TRANSFORM_BY_MATRIX,
      [params](transform_by_matrix_fn f, sparse_case::records& rec) { f(&rec[0], &rec[1], params.get()); });
  c->run_model([params, wide](sparse_case::records& rec) {
    ref_matrix_filter(wide ? 16 : 8, &rec[0], &rec[1], params.get());
  });
  return c;
}

std::unique_ptr<filter_case> sparse_sharpness(case_source& s, case_reach r) {
  auto c = std::make_unique<sparse_case>();
  // Past 2 GiB with three planes would take too long: monochrome there.
  const bool planar = r != case_reach::lines_past_2gib && s.chance(50);
  const int32_t w = reach_width(s, r, 8, 2, false);
  const neighbours n = r == case_reach::far_apart ? neighbours{s.chance(50), s.chance(50)}
                                                  : neighbours{true, true};
  const int h = reach_height(s, r, 2, 12);
  const int32_t sharpness = s.range(-1, 15), denoise = s.range(-3, 28);
  const uint32_t code = fourcc(planar ? "YUGp" : "Y16 ");
  c->desc_ << "sharpness_denoise (" << reach_name(r) << ") " << code_text(code) << " " << w << "x"
           << h << " src flags " << n.flags() << " sharpness " << sharpness << " denoise " << denoise;
  const int planes = planar ? 3 : 1;
  c->add("destination", far_layout(s, w, h, 2, planes, 0, 0, r == case_reach::far_apart), code, 0, true, h, s);
  c->add("source", far_layout(s, w, h, 2, planes, 2 * n.above, 2 * n.below), code, n.flags(), false,
         0, s);
  set_two_image_call<sharpness_denoise_fn>(
      *c, TAVRIX_FAMILY_SHARPNESS_DENOISE,
      [sharpness, denoise](sharpness_denoise_fn f, sparse_case::records& rec) {
        f(&rec[0], &rec[1], sharpness, denoise);
      });
  c->run_model([sharpness, denoise](sparse_case::records& rec) {
    ref_sharpness_denoise_filter(&rec[0], &rec[1], sharpness, denoise);
  });
  return c;
}

// The tone-mapping state and scratch buffer of one call. The scratch
// buffer is reserved in full (256 x width bytes may be 2^38) and only what
// the filter may write is accessible: the copy of a line, or the grey
// table, whichever is longer.
struct tone_memory {
  std::unique_ptr<address_reservation> scratch;
  std::unique_ptr<shared_tile> tile;
  std::unique_ptr<guarded_region> state_mem;
  tonemapping_state* state = nullptr;

  tone_memory(uint64_t scratch_size, int32_t w) {
    scratch = std::make_unique<address_reservation>(size_t(std::max<uint64_t>(scratch_size, 1)));
    const size_t used = size_t(std::min<uint64_t>(scratch_size, std::max<uint64_t>(2 * uint64_t(w), 1 << 17)));
    const size_t ends = 4 * size_t(window_pixels);
    if (used <= 2 * ends) {
      if (used) scratch->make_private(scratch->begin(), used);
    } else {
      tile = std::make_unique<shared_tile>(size_t(4) << 20);
      scratch->make_aliased(scratch->begin(), used, *tile);
      scratch->make_private(scratch->begin(), ends);  // the partner of the last line's ends
      scratch->make_private(scratch->begin() + used - ends, ends);
    }
    state_mem = std::make_unique<guarded_region>(sizeof(tonemapping_state), true);
    state = reinterpret_cast<tonemapping_state*>(state_mem->data());
    std::memset(state, 0, sizeof(tonemapping_state));
    state->cached_intensity = std::numeric_limits<float>::quiet_NaN();
  }
};

std::unique_ptr<filter_case> sparse_tone(case_source& s, case_reach r) {
  auto c = std::make_unique<sparse_case>();
  static constexpr const char* codes[] = {"BA16", "GB16", "BG16", "RG16", "Y16 "};
  const uint32_t code = fourcc(*reinterpret_cast<const char(*)[5]>(codes[s.below(5)]));
  const int32_t w = reach_width(s, r, TAVRIX_TONEMAPPING_MIN_WIDTH, 2, false);
  const int h = reach_height(s, r, TAVRIX_TONEMAPPING_MIN_HEIGHT, 6);
  const uint64_t need = 256 * uint64_t(w);
  const uint64_t scratch_size = s.chance(15) ? need - 1 : need + uint64_t(s.chance(30) ? s.range(1, 100) : 0);
  auto mem = std::make_shared<tone_memory>(scratch_size, w);
  auto params = std::make_shared<tonemapping_params>(tonemapping_params{
      float(s.range(-80, 80)) / 10.f, float(s.range(0, 100)) / 100.f, float(s.range(0, 200)) / 100.f,
      float(s.range(0, 200)) / 100.f, float(s.range(50, 150)) / 100.f, float(s.range(-20, 20)) / 100.f});
  c->desc_ << "tonemapping (" << reach_name(r) << ") " << code_text(code) << " " << w << "x" << h
           << " scratch " << scratch_size << " (need " << need << ") params " << params->intensity
           << ' ' << params->global_mix << ' ' << params->global_level << ' ' << params->contrast
           << ' ' << params->output_gain << ' ' << params->output_offset;
  c->add("image", far_layout(s, w, h, 2, 1, 0, 0, r == case_reach::far_apart), code,
         s.bits32() & 0xff, true, h, s, true);
  c->look_up_ = [&rec = c->records_[0]] {
    auto g = reinterpret_cast<in_place_filter_getter>(case_export(TAVRIX_FAMILY_TONEMAPPING));
    const image_type t = type_of(rec);
    return g ? g(&t, TAVRIX_CPU_FEATURE_AVX2) : nullptr;
  };
  const auto fn = reinterpret_cast<tonemapping_fn>(c->look_up_());
  c->found_ = fn != nullptr;
  c->call_ = [fn, mem, params, scratch_size](sparse_case::records& rec) {
    fn(&rec[0], params.get(), mem->state, mem->scratch->begin(), scratch_size);
  };
  // The windows need a buffer of their own width; a too small one stays
  // too small.
  auto want_state = std::make_shared<std::vector<uint8_t>>();
  const bool enough = scratch_size >= need;
  c->run_model([params, want_state, enough, mem](sparse_case::records& rec) {
    std::vector<uint8_t> st(reinterpret_cast<const uint8_t*>(mem->state),
                            reinterpret_cast<const uint8_t*>(mem->state) + sizeof(tonemapping_state));
    std::vector<uint8_t> scratch(enough ? 256 * size_t(rec[0].width) : 0);
    ref_tonemapping_filter(&rec[0], params.get(), reinterpret_cast<tonemapping_state*>(st.data()),
                           scratch.data(), scratch.size());
    *want_state = st;
  });
  c->extra_check_ = [want_state, mem]() -> std::string {
    return std::memcmp(mem->state, want_state->data(), want_state->size()) == 0
               ? ""
               : "the state differs from the model's; ";
  };
  return c;
}

std::unique_ptr<filter_case> sparse_gradient(case_source& s, case_reach r) {
  auto c = std::make_unique<sparse_case>();
  static constexpr const char* codes[] = {"BY8 ", "BA81", "RGGB", "GRBG", "GBRG",
                                          "BA16", "GB16", "BG16", "RG16"};
  const int k = int(s.below(9));
  const bool wide = k >= 5;
  struct out_format {
    const char* code;
    int bpp, planes;
  };
  static constexpr out_format outs[] = {{"RGB3", 3, 1}, {"RGB4", 4, 1}, {"RGB6", 8, 1},
                                        {"YUGp", 2, 3}, {"YUfp", 4, 3}};
  // Past 2 GiB the widest pixels make the fewest of them.
  const out_format& o = outs[r == case_reach::lines_past_2gib ? 2 : s.below(5)];
  const int32_t w = reach_width(s, r, TAVRIX_GRADIENT_MIN_WIDTH, o.bpp, true);
  const neighbours n{s.chance(50), s.chance(50)};
  const int h = reach_height(s, r, TAVRIX_GRADIENT_MIN_HEIGHT, 12);
  auto params = std::make_shared<demosaic_params>();
  const float m[9] = {1.6f, -0.4f, -0.2f, -0.2f, 1.5f, -0.3f, 0.0f, -0.5f, 1.5f};
  std::memcpy(params->matrix, m, sizeof m);
  params->apply_matrix = uint8_t(s.below(2));
  params->perceptual = uint8_t(s.below(2));
  params->significant_bits = uint8_t(s.range(0, 16));
  const uint32_t out = fourcc(*reinterpret_cast<const char(*)[5]>(o.code));
  const uint32_t in = fourcc(*reinterpret_cast<const char(*)[5]>(codes[k]));
  c->desc_ << "gradient_demosaic (" << reach_name(r) << ") " << code_text(in) << " -> "
           << code_text(out) << " " << w << "x" << h << " src flags " << n.flags();
  c->add("destination", far_layout(s, w, h, o.bpp, o.planes, 0, 0, r == case_reach::far_apart), out,
         s.chance(50) ? image_flag_top_down : 0u, true, h, s);
  c->add("source",
         far_layout(s, w, h, wide ? 2 : 1, 1, TAVRIX_GRADIENT_REACH * n.above,
                    TAVRIX_GRADIENT_REACH * n.below),
         in, n.flags(), false, 0, s);
  set_two_image_call<transform_by_gradient_fn>(
      *c, TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT,
      [params](transform_by_gradient_fn f, sparse_case::records& rec) { f(&rec[0], &rec[1], params.get()); });
  c->run_model([params](sparse_case::records& rec) {
    ref::ref_transform_by_gradient(&rec[0], &rec[1], params.get());
  });
  return c;
}

}  // namespace

std::unique_ptr<filter_case> make_sparse_case(family f, case_source& src, case_reach reach) {
  switch (f) {
    case family::yuv_to_rgb: return sparse_yuv(src, reach);
    case family::edge_demosaic: return sparse_edge(src, reach);
    case family::matrix_transform: return sparse_matrix(src, reach);
    case family::tonemapping: return sparse_tone(src, reach);
    case family::sharpness_denoise: return sparse_sharpness(src, reach);
    case family::gradient_demosaic: return sparse_gradient(src, reach);
  }
  return nullptr;
}

}  // namespace tavrix::test
