// SPDX-License-Identifier: MIT
// Every row of every production table, taken from the table by name and
// checked against its per-pixel model inside guard pages (in the spirit of
// dav1d's checkasm). Each family lists the entries of its tables, each with
// a name and a check; one parameterised test walks the list, and one test
// makes sure the list holds every entry of every table, so a row added to a
// table without a check fails here.
//
// Source lines sit flush against a guard page (after their last byte or
// before their first, both in turn), so a load beyond the row's contract
// faults. Outputs are pre-filled differently for the row and the model: a
// pixel the row leaves unwritten shows, and so does any byte written
// outside the pixels it owns.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "edge_demosaic/edge_demosaic.h"
#include "gradient_demosaic/gradient_demosaic_filter.h"
#include "image/image.h"
#include "image/store_mode.h"
#include "matrix_transform/matrix_transform.h"
#include "reference/edge_demosaic_ref.h"
#include "reference/gradient_demosaic_ref.h"
#include "reference/matrix_transform_ref.h"
#include "reference/sharpness_denoise_ref.h"
#include "reference/tonemapping_ref.h"
#include "reference/yuv_to_rgb_ref.h"
#include "sharpness_denoise/sharpness_denoise.h"
#include "support/edge_demosaic_samples.h"
#include "support/guarded_image.h"
#include "support/tone_state.h"
#include "support/matrix_row_fixture.h"
#include "tonemapping/tonemapping.h"
#include "yuv_to_rgb/yuv_to_rgb.h"

namespace tavrix::test {
namespace {

// For --bench: one call of the row and one of its model on the same
// typical line (or table), and the pixels (entries) each call produces.
struct timed_pair {
  std::function<void()> row, model;
  int64_t pixels;
  std::vector<std::shared_ptr<void>> keep = {};  // what the calls point into
};

struct variant {
  std::string name;  // the table and the entry's index, in words
  const void* fn;    // the entry
  std::function<void(test_rng&)> check;
  std::function<timed_pair(test_rng&)> timing = {};  // empty: not timed
};

// The width of the lines --bench times: a 1080p line.
constexpr int bench_width = 1920;

// Bytes at a 64-byte boundary, kept alive by the timed calls.
std::shared_ptr<uint8_t[]> bench_bytes(size_t n, test_rng& rng) {
  std::shared_ptr<uint8_t[]> b(new (std::align_val_t(64)) uint8_t[n + 64],
                               [](uint8_t* p) { ::operator delete[](p, std::align_val_t(64)); });
  for (size_t i = 0; i < n + 64; ++i) b[i] = uint8_t(rng.bits32());
  return b;
}

void PrintTo(const variant& v, std::ostream* os) { *os << v.name; }

template <typename F>
const void* address(F* f) {
  return reinterpret_cast<const void*>(f);
}

uint16_t load_u16(const uint8_t* p, int i) {
  uint16_t v;
  std::memcpy(&v, p + 2 * i, 2);
  return v;
}

void store_u16(uint8_t* p, int i, uint16_t v) { std::memcpy(p + 2 * i, &v, 2); }

// A run of guarded bytes pre-filled with `fill`, and the same run as the
// model's output pre-filled differently; compares the two over the whole
// run, with `owned` bytes from `begin` taken from the model.
struct output_pair {
  output_pair(size_t bytes) : got(bytes, false), want(bytes, 0xEE) {
    std::memset(got.data(), 0x11, bytes);
  }
  // The offset of the first wrong byte, or -1.
  ptrdiff_t first_wrong(size_t begin, size_t owned) const { return first_wrong({{begin, owned}}); }
  // The same with several owned runs, each (begin, bytes).
  ptrdiff_t first_wrong(const std::vector<std::pair<size_t, size_t>>& owned) const {
    for (size_t i = 0; i < want.size(); ++i) {
      bool inside = false;
      for (const auto& [begin, bytes] : owned) inside = inside || (i >= begin && i < begin + bytes);
      if (got.data()[i] != (inside ? want[i] : 0x11)) return ptrdiff_t(i);
    }
    return -1;
  }
  guarded_region got;
  std::vector<uint8_t> want;
};

// ---- edge demosaic: edge_rows_avx2, edge_rows_avx512 -----------------------

struct edge_case {
  edge_row fn;
  bool rgb4, stream;
  edge_matrix_path path;
  bool smooth;
  unsigned phase;
};

std::vector<int> edge_widths() {
  std::vector<int> w;
  for (int x = edge_min_width; x <= 200; x += 2) w.push_back(x);  // every even residue
  for (int x : {254, 510, 1026, 1920, 4096}) w.push_back(x);
  return w;
}

// Output pixels 0..w-2 of the line are the row's.
void check_edge_row(const edge_case& k, test_rng& rng) {
  const int bpp = k.rgb4 ? 4 : 3;
  for (int w : edge_widths())
    for (bool guard_after : {true, false}) {
      color_transform_params params = random_params(rng);
      // The byte-pair rows serve only the matrices that fit them: a third
      // of 128 each keeps every row's sums inside.
      if (k.path == edge_matrix_path::byte_pairs)
        for (int16_t& c : params.matrix) c = int16_t(rng.range(-42, 42));
      params.apply_matrix = k.path != edge_matrix_path::none ? uint8_t(rng.range(1, 255)) : 0;
      params.smooth_green = k.smooth ? uint8_t(rng.range(1, 255)) : 0;
      edge_context ctx;
      build_edge_context(ctx, params);
      if (k.path == edge_matrix_path::byte_pairs) {
        ASSERT_EQ(ctx.matrix_path, k.path);
      }

      const hard_bytes gen(rng);
      std::vector<guarded_region> lines;
      for (int i = 0; i < 3; ++i) {
        lines.emplace_back(size_t(w), guard_after);
        for (int x = 0; x < w; ++x) lines.back().data()[x] = gen(rng);
      }
      const int offset = k.stream ? 32 * rng.range(0, 1) : rng.range(0, 31);
      output_pair out(size_t(offset + w * bpp + 64));
      const edge_line_job job{lines[0].data(), lines[1].data(), lines[2].data(),
                              out.got.data() + offset};
      k.fn(k.path != edge_matrix_path::none ? &ctx : nullptr, job, w);
      if (k.stream) finish_line_stores(line_stores::streaming);
      edge_line_job model_job = job;
      model_job.out = out.want.data() + offset;
      ref::ref_edge_kernel(params, k.phase, k.rgb4, model_job, w);

      const ptrdiff_t i = out.first_wrong(size_t(offset), size_t((w - 1) * bpp));
      ASSERT_EQ(i, -1) << "w=" << w << " pixel " << (i - offset) / bpp << " byte "
                       << (i - offset) % bpp << (guard_after ? " guard after" : " guard before")
                       << rng;
    }
}

timed_pair time_edge_row(const edge_case& k, test_rng& rng) {
  const int w = bench_width;
  color_transform_params params = random_params(rng);
  if (k.path == edge_matrix_path::byte_pairs)
    for (int16_t& c : params.matrix) c = int16_t(rng.range(-42, 42));
  params.apply_matrix = k.path != edge_matrix_path::none;
  params.smooth_green = k.smooth;
  auto ctx = std::make_shared<edge_context>();
  build_edge_context(*ctx, params);
  auto in = bench_bytes(3 * size_t(w), rng), out = bench_bytes(8 * size_t(w), rng);
  const edge_line_job job{in.get(), in.get() + w, in.get() + 2 * w, out.get()};
  edge_line_job model_job = job;
  model_job.out = out.get() + 4 * w;
  return {[=] {
            k.fn(k.path != edge_matrix_path::none ? ctx.get() : nullptr, job, w);
            if (k.stream) finish_line_stores(line_stores::streaming);
          },
          [=] { ref::ref_edge_kernel(params, k.phase, k.rgb4, model_job, w); }, w, {in, out}};
}

void add_edge_rows(std::vector<variant>& v, const std::string& table_name, const edge_row_table& t) {
  const char* const paths[] = {"no_matrix", "i16_lanes", "byte_pairs"};
  for (int m = 0; m < edge_matrix_paths; ++m)
    for (int s = 0; s < 2; ++s)
      for (unsigned p = 0; p < 4; ++p) {
        const std::string index = std::string("_") + paths[m] + (s ? "_smooth" : "_sharp") +
                                  "_phase" + std::to_string(p);
        const edge_matrix_path path{uint8_t(m)};
        const edge_case cases[] = {{t.rgb4[1][m][s][p], true, true, path, s != 0, p},
                                   {t.rgb4[0][m][s][p], true, false, path, s != 0, p},
                                   {t.rgb3[m][s][p], false, false, path, s != 0, p}};
        const char* const names[] = {"rgb4_stream", "rgb4_plain", "rgb3"};
        for (int i = 0; i < 3; ++i)
          v.push_back({table_name + "_" + names[i] + index, address(cases[i].fn),
                       [k = cases[i]](test_rng& rng) { check_edge_row(k, rng); },
                       [k = cases[i]](test_rng& rng) { return time_edge_row(k, rng); }});
      }
}

// ---- matrix transform: matrix_rows_avx2 ------------------------------------

float random_weight(test_rng& rng, float scale, bool finite) {
  switch (finite ? 4 : rng.range(0, 40)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return std::numeric_limits<float>::infinity();
    case 2: return -std::numeric_limits<float>::infinity();
    case 3: return rng.chance(0.5) ? 1e38f : -1e38f;
    default: return rng.uniform_float(-scale, scale);
  }
}

// Every residue of the step with unrelated even and odd lanes. The
// saturating rows take any block, non-finite and huge lanes included; the
// in-range rows only the blocks of calls whose coefficients bound every
// value below 2^30 (finite weights of moderate size). The means rows take
// the block with its vertical weights doubled, so those weights are finite
// and below 2^127 (up to 1e38); the others are as for the row's conversion.
void check_matrix_row(const matrix_output_case& k, const stepped_row& r, bool in_range,
                      test_rng& rng) {
  const matrix_row row = r.row;
  const vertical_input v = r.vertical;
  const int lo = r.step + 4;
  for (int width = lo; width <= lo + 6 * r.step; width += 2)
    for (int round = 0; round < 3; ++round) {
      matrix_row_fixture f(rng, k, row, width);
      f.src.fill_random(rng);
      ref_pixel_coefficients c[2];
      // Weights of a size that keeps most results inside the output range.
      const float scale = 0.2f;
      for (ref_pixel_coefficients& p : c) {
        for (auto& channel : p.weight)
          for (int j = 0; j < 6; ++j)
            do channel[j] = random_weight(rng, scale, in_range);
            while (v == vertical_input::means && j >= 3 && !(std::fabs(channel[j]) < 0x1p127f));
        for (float& o : p.offset) o = random_weight(rng, float(max_of(k)), in_range);
      }
      std::memcpy(c[1].offset, c[0].offset, sizeof c[0].offset);  // one offset per channel
      const ptrdiff_t diff = f.run(f.pick_window(rng), c[0], c[1], v);
      ASSERT_EQ(diff, -1) << "width " << width << " " << describe_difference(f.got, f.want, diff)
                          << rng;
    }
}

// The saturating rows fed weights that cancel in large intermediate
// values, so that any departure from each depth's order of fused and
// separate operations changes stored integers, not just a last bit the
// conversion would hide.
// Lines of constant samples give every pixel of a parity the same six
// sums, so weights can be chosen to cancel: five products around 2^22 (for
// 8-bit, 2^30 for 16-bit sources) and a centre weight solved so that the
// exact result lies near a tie of the output range. Rounding the large
// intermediate terms then moves the result by several units, differently
// for every other order of operations.
void check_matrix_row_order(const matrix_output_case& k, const stepped_row& row, test_rng& rng) {
  const bool sixteen = k.source_bits == 16;
  const int max = max_of(k);
  int in_range = 0;
  for (int round = 0; round < 100; ++round) {
    const int width = row.step + 4 + 2 * rng.range(0, 2 * row.step);
    matrix_row_fixture f(rng, k, row.row, width);
    int value[5];
    for (int& v : value) v = rng.range(1, max);
    fill_mosaic_with(f.src, k.source_bits, [&](int y, int) { return value[y]; });
    ref_window w;
    for (int i = 0; i < 5; ++i) w.line[i] = f.src.line(i);

    const auto pair = [&](int a, int b) { return sixteen ? a + b : 2 * ((a + b + 1) / 2); };
    const double sums[6] = {double(value[2]),         2.0 * value[2], 2.0 * value[2],
                            double(pair(value[1], value[3])), 2.0 * pair(value[1], value[3]),
                            double(pair(value[0], value[4]))};
    const double big = sixteen ? 0x1p30 : 0x1p22;
    ref_pixel_coefficients c[2];
    const float offset[3] = {float(rng.uniform_float(-1, 1) * big),
                             float(rng.uniform_float(-1, 1) * big),
                             float(rng.uniform_float(-1, 1) * big)};
    for (ref_pixel_coefficients& p : c)
      for (int r = 0; r < 3; ++r) {
        p.offset[r] = offset[r];
        const double target = rng.range(1, max - 2) + 0.5;
        double rest = double(offset[r]);
        for (int j = 1; j < 6; ++j) {
          p.weight[r][j] = float(rng.uniform_float(-1, 1) * big / sums[j]);
          rest += double(p.weight[r][j]) * sums[j];
        }
        p.weight[r][0] = float((target - rest) / sums[0]);
      }
    const ptrdiff_t diff = f.run(w, c[0], c[1], row.vertical);
    ASSERT_EQ(diff, -1) << row.kind << k.name << " width " << width << " "
                        << describe_difference(f.got, f.want, diff) << rng;
    // Count the rounds that tested something: a stored sample inside the
    // range, away from both limits.
    const uint8_t* p = f.got.line(0);
    const double first = k.sample_bytes == 4 && k.planes == 3 ? read_sample<float>(p)
                         : sixteen                             ? read_sample<uint16_t>(p)
                                                               : p[0];
    in_range += first > 0 && first < max;
  }
  EXPECT_GT(in_range, 50) << k.name << ": too few rounds inside the output range";
}

timed_pair time_matrix_row(const matrix_output_case& k, const stepped_row& r, test_rng& rng) {
  auto f = std::make_shared<matrix_row_fixture>(rng, k, r.row, bench_width);
  f->src.fill_random(rng);
  ref_pixel_coefficients c[2];
  for (ref_pixel_coefficients& p : c) {
    for (auto& channel : p.weight)
      for (float& w : channel) w = rng.uniform_float(-0.2f, 0.2f);
    for (float& o : p.offset) o = rng.uniform_float(0, float(max_of(k)));
  }
  auto block = std::make_shared<line_coefficient_block>(block_of(k, c[0], c[1]));
  if (r.vertical == vertical_input::means) double_vertical_weights_8(*block);
  const ref_window w = f->pick_window(rng);
  const line_window window{w.line[0], w.line[1], w.line[2], w.line[3], w.line[4],
                           f->got.line(0), f->got.plane_offset()};
  return {[=] { r.row(f->width, &window, block.get()); },
          [=, &k] {
            ref_matrix_row(k.source_bits, k.code, f->width, w, f->want.line(0),
                           f->want.plane_offset(), c[0], c[1]);
          },
          bench_width};
}

void add_matrix_rows(std::vector<variant>& v, const std::string& table_name,
                     const matrix_row_table& t) {
  for (const matrix_output_case& k : matrix_outputs)
    for (const bool in_range : {false, true})
      for (const stepped_row& r : rows_of(k, in_range, t))
        v.push_back({table_name + "_" + r.kind +
                         (in_range ? "in_range_" : "saturating_") + k.name,
                     address(r.row),
                     [&k, r, in_range](test_rng& rng) {
                       check_matrix_row(k, r, in_range, rng);
                       if (!in_range) check_matrix_row_order(k, r, rng);
                     },
                     [&k, r](test_rng& rng) { return time_matrix_row(k, r, rng); }});
}

// ---- planar YUV to RGB: yuv_rows_*, yuv_pixel_rows -------------------------

struct yuv_case {
  yuv_row fn;
  yuv_output output;
  bool stream;
  int min_width;  // the vector rows' block, 1 for the per-pixel rows
};

void model_yuv_row(const yuv_case& k, const yuv_line& in, int w, uint8_t* out) {
  for (int x = 0; x < w; ++x) {
    if (k.output == yuv_output::rgb6) {
      const ref_bgr16 p = ref_yugp_pixel(load_u16(in.y, x), load_u16(in.u, x), load_u16(in.v, x));
      const uint16_t px[4] = {p.b, p.g, p.r, 65535};
      std::memcpy(out + 8 * x, px, 8);
    } else {
      const int bpp = k.output == yuv_output::rgb4 ? 4 : 3;
      const ref_bgr8 p = ref_yu8p_pixel(in.y[x], in.u[x], in.v[x]);
      uint8_t* o = out + bpp * x;
      o[0] = p.b, o[1] = p.g, o[2] = p.r;
      if (bpp == 4) o[3] = 255;
    }
  }
}

// All `width` pixels of the line are the row's.
void check_yuv_row(const yuv_case& k, test_rng& rng) {
  const int sample_bytes = k.output == yuv_output::rgb6 ? 2 : 1;
  const int bpp = k.output == yuv_output::rgb6 ? 8 : k.output == yuv_output::rgb4 ? 4 : 3;
  std::vector<int> widths;
  for (int x = k.min_width; x <= k.min_width + 4 * 32; ++x) widths.push_back(x);
  for (int x : {255, 1000, 1921}) widths.push_back(x);
  for (int w : widths)
    for (bool guard_after : {true, false}) {
      std::vector<guarded_region> planes;
      for (int p = 0; p < 3; ++p) {
        planes.emplace_back(size_t(w * sample_bytes), guard_after);
        for (int i = 0; i < w * sample_bytes; ++i)
          planes.back().data()[i] = rng.chance(0.1) ? uint8_t(rng.pick({0, 255})) : uint8_t(rng.bits32());
      }
      const yuv_line in{planes[0].data(), planes[1].data(), planes[2].data()};
      const int offset = k.stream ? 32 * rng.range(0, 1) : rng.range(0, 31);
      output_pair out(size_t(offset + w * bpp + 64));
      k.fn(out.got.data() + offset, in, w);
      if (k.stream) finish_line_stores(line_stores::streaming);
      model_yuv_row(k, in, w, out.want.data() + offset);
      const ptrdiff_t i = out.first_wrong(size_t(offset), size_t(w * bpp));
      ASSERT_EQ(i, -1) << "w=" << w << " pixel " << (i - offset) / bpp << " byte "
                       << (i - offset) % bpp << (guard_after ? " guard after" : " guard before")
                       << rng;
    }
}

timed_pair time_yuv_row(const yuv_case& k, test_rng& rng) {
  const int w = bench_width;
  auto planes = bench_bytes(6 * size_t(w), rng), out = bench_bytes(16 * size_t(w), rng);
  const yuv_line in{planes.get(), planes.get() + 2 * w, planes.get() + 4 * w};
  return {[=] {
            k.fn(out.get(), in, w);
            if (k.stream) finish_line_stores(line_stores::streaming);
          },
          [=] { model_yuv_row(k, in, w, out.get() + 8 * w); }, w, {planes, out}};
}

const char* const yuv_output_names[] = {"rgb3", "rgb4", "rgb6"};

void add_yuv_rows(std::vector<variant>& v, const std::string& table_name, const yuv_row_table& t) {
  const char* const* names = yuv_output_names;
  const int blocks[] = {yu8p_rgb3_block, yu8p_rgb4_block, yugp_rgb6_block};
  for (int f = 0; f < yuv_output_count; ++f)
    for (int s = 0; s < 2; ++s) {
      const yuv_case k{t.row[f][s], yuv_output(f), s != 0, blocks[f]};
      v.push_back({table_name + "_" + names[f] + (s ? "_stream" : "_plain"),
                   address(k.fn), [k](test_rng& rng) { check_yuv_row(k, rng); },
                   [k](test_rng& rng) { return time_yuv_row(k, rng); }});
    }
}

void add_yuv_pixel_rows(std::vector<variant>& v) {
  const char* const* names = yuv_output_names;
  for (int f = 0; f < yuv_output_count; ++f) {
    const yuv_case k{yuv_pixel_rows[f], yuv_output(f), false, 1};
    v.push_back({std::string("yuv_pixel_rows_") + names[f], address(k.fn),
                 [k](test_rng& rng) { check_yuv_row(k, rng); },
                 [k](test_rng& rng) { return time_yuv_row(k, rng); }});
  }
}

// ---- tone mapping: tone_rows_* ---------------------------------------------

struct tone_case {
  tone_row fn;
  bool mono, green_row;
};

// Any positive curve does: entries from tiny to large, some zero (a zero
// pixel over a zero entry is 0 / 0).
std::vector<float> random_curve(test_rng& rng) {
  std::vector<float> c(TAVRIX_TONE_CURVE_ENTRIES);
  for (float& t : c)
    t = rng.chance(0.01) ? 0.0f : std::ldexp(rng.uniform_float(1, 2), rng.range(-20, 2));
  return c;
}

uint16_t random_sample(test_rng& rng) {
  return rng.chance(0.1) ? uint16_t(rng.pick({0, 1, 65534, 65535})) : uint16_t(rng.bits32());
}

std::vector<int> tone_widths() {
  std::vector<int> widths;
  for (int x = tone_min_row_width; x <= 80; ++x) widths.push_back(x);
  for (int x : {255, 256, 257, 511, 512, 513, 1030, 2101}) widths.push_back(x);
  return widths;
}

// Every pixel of the line is rewritten in place; the partner line is only
// read.
void check_tone_row(const tone_case& k, test_rng& rng) {
  const std::vector<float> curve = random_curve(rng);
  for (int w : tone_widths())
    for (bool guard_after : {true, false}) {
      const tone_response_terms terms{curve.data(), rng.uniform_float(0, 2) * 65535.0f,
                                      rng.uniform_float(-0.2f, 0.2f) * 65535.0f};
      guarded_region line(size_t(2 * w), guard_after), partner(size_t(2 * w), !guard_after);
      for (int x = 0; x < w; ++x) {
        store_u16(line.data(), x, random_sample(rng));
        store_u16(partner.data(), x, random_sample(rng));
      }
      const std::vector<uint8_t> in(line.data(), line.data() + 2 * w);
      const std::vector<uint8_t> nbr(partner.data(), partner.data() + 2 * w);
      k.fn(line.data(), k.mono ? nullptr : partner.data(), w, terms);
      for (int x = 0; x < w; ++x) {
        const uint16_t v = load_u16(in.data(), x);
        const uint32_t j = k.mono ? v : ref_adaptation_index(in.data(), nbr.data(), w, x, k.green_row);
        const uint16_t want = ref_tone_response(v, curve[j], terms.gain, terms.offset);
        ASSERT_EQ(load_u16(line.data(), x), want)
            << "w=" << w << " pixel " << x << (guard_after ? " guard after" : " guard before")
            << rng;
      }
      ASSERT_EQ(std::memcmp(partner.data(), nbr.data(), nbr.size()), 0) << "partner written" << rng;
    }
}

// Entry v of the grey table is the response of v over its own entry.
void check_grey_table_builder(grey_table_builder fn, test_rng& rng) {
  const std::vector<float> curve = random_curve(rng);
  for (bool guard_after : {true, false}) {
    const tone_response_terms terms{curve.data(), rng.uniform_float(0, 2) * 65535.0f,
                                    rng.uniform_float(-0.2f, 0.2f) * 65535.0f};
    guarded_region table(size_t(grey_table_bytes), guard_after);
    fn(table.data(), terms);
    for (int v = 0; v < grey_table_entries; ++v)
      ASSERT_EQ(load_u16(table.data(), v), ref_tone_response(uint16_t(v), curve[v], terms.gain,
                                                             terms.offset))
          << "entry " << v << (guard_after ? " guard after" : " guard before") << rng;
  }
}

// Every pixel v of the line becomes entry v of the table.
void check_grey_table_row(grey_table_row fn, test_rng& rng) {
  guarded_region table(size_t(grey_table_bytes), true);
  for (int v = 0; v < grey_table_entries; ++v) store_u16(table.data(), v, random_sample(rng));
  const std::vector<uint8_t> entries(table.data(), table.data() + table.size());
  for (int w : tone_widths())
    for (bool guard_after : {true, false}) {
      guarded_region line(size_t(2 * w), guard_after);
      for (int x = 0; x < w; ++x) store_u16(line.data(), x, random_sample(rng));
      const std::vector<uint8_t> in(line.data(), line.data() + 2 * w);
      fn(line.data(), table.data(), w);
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(load_u16(line.data(), x), load_u16(entries.data(), load_u16(in.data(), x)))
            << "w=" << w << " pixel " << x << (guard_after ? " guard after" : " guard before")
            << rng;
    }
  ASSERT_EQ(std::memcmp(table.data(), entries.data(), entries.size()), 0) << "table written";
}

// A full grey table of ref_tone_response over the reference curve of the
// given parameters.
std::vector<uint16_t> ref_grey_table(float intensity, float contrast, float mix, float level,
                                     float gain, float offset) {
  auto state = std::make_unique<tonemapping_state>();
  ref_build_tone_curve(state.get(), intensity, contrast, mix, level);
  std::vector<uint16_t> t(grey_table_entries);
  for (int v = 0; v < grey_table_entries; ++v)
    t[v] = ref_tone_response(uint16_t(v), state->tone_curve[v], gain * 65535.0f, offset * 65535.0f);
  return t;
}

// The packer over full tables in guarded memory: where it packs, its row
// turns every pixel v of random lines into entry v of the full table;
// where it declines, the table is left as it was. Curves that must pack:
// the benchmarks' and other gentle ones, and tables a byte off a smooth
// line; curves that must not: steep ones and random entries.
void check_grey_table_packer(grey_table_packer pack, test_rng& rng) {
  struct table_case {
    std::string name;
    std::vector<uint16_t> entries;
    bool must_pack, must_decline;
  };
  std::vector<table_case> cases = {
      {"benchmark curve", ref_grey_table(0.5f, 0.6f, 0.2f, 0.3f, 1.0f, 0.0f), true, false},
      {"flat contrast", ref_grey_table(0.0f, 0.3f, 0.5f, 0.5f, 1.0f, 0.0f), true, false},
      {"dark, offset and clipped", ref_grey_table(-2.0f, 0.5f, 0.3f, 0.2f, 1.4f, -0.1f), true,
       false},
      {"steep start", ref_grey_table(0.5f, 0.6f, 0.0f, 0.3f, 1.0f, 0.0f), false, true},
      {"random entries", {}, false, true},
      {"smooth line a byte off", {}, true, false},
  };
  for (int i = 0; i < 4; ++i)
    cases.push_back({"random curve " + std::to_string(i),
                     ref_grey_table(rng.uniform_float(-3, 3), rng.uniform_float(0.1f, 1.5f),
                                    rng.uniform_float(0, 1), rng.uniform_float(0, 1),
                                    rng.uniform_float(0, 2), rng.uniform_float(-0.2f, 0.2f)),
                     false, false});
  for (table_case& c : cases) {
    if (c.name == "random entries")
      for (int v = 0; v < grey_table_entries; ++v) c.entries.push_back(random_sample(rng));
    if (c.name == "smooth line a byte off")  // wraps past 65535 too
      for (int v = 0; v < grey_table_entries; ++v)
        c.entries.push_back(uint16_t(40000 + v / 3 + int(rng.range(-60, 60))));
  }
  for (const table_case& c : cases) {
    guarded_region table(size_t(grey_table_bytes), true);
    for (int v = 0; v < grey_table_entries; ++v) store_u16(table.data(), v, c.entries[v]);
    const std::vector<uint8_t> full(table.data(), table.data() + table.size());
    const grey_table_row row = pack(table.data());
    if (c.must_pack) ASSERT_NE(row, nullptr) << c.name;
    if (c.must_decline) ASSERT_EQ(row, nullptr) << c.name;
    if (!row) {
      ASSERT_EQ(std::memcmp(table.data(), full.data(), full.size()), 0)
          << c.name << ": declined but wrote the table";
      continue;
    }
    std::vector<int> widths = tone_widths();
    widths.push_back(grey_table_entries);  // every value once, in order
    for (int w : widths)
      for (bool guard_after : {true, false}) {
        guarded_region line(size_t(2 * w), guard_after);
        for (int x = 0; x < w; ++x)
          store_u16(line.data(), x, w == grey_table_entries ? uint16_t(x) : random_sample(rng));
        const std::vector<uint8_t> in(line.data(), line.data() + 2 * w);
        const std::vector<uint8_t> packed(table.data(), table.data() + table.size());
        row(line.data(), table.data(), w);
        for (int x = 0; x < w; ++x)
          ASSERT_EQ(load_u16(line.data(), x), c.entries[load_u16(in.data(), x)])
              << c.name << " w=" << w << " pixel " << x
              << (guard_after ? " guard after" : " guard before") << rng;
        ASSERT_EQ(std::memcmp(table.data(), packed.data(), packed.size()), 0)
            << c.name << ": the row wrote the table";
      }
  }
}

// The packed row on pixels over the whole range (a packed gentle curve),
// beside the full table's lookup.
timed_pair time_grey_table_packer(grey_table_packer pack, test_rng& rng) {
  const int w = bench_width;
  auto table = bench_bytes(2 * size_t(grey_table_bytes) + 4 * size_t(w), rng);
  const std::vector<uint16_t> entries = ref_grey_table(0.5f, 0.6f, 0.2f, 0.3f, 1.0f, 0.0f);
  for (int v = 0; v < grey_table_entries; ++v) {
    store_u16(table.get(), v, entries[v]);
    store_u16(table.get() + grey_table_bytes, v, entries[v]);
  }
  const grey_table_row row = pack(table.get());
  uint8_t* const line = table.get() + 2 * grey_table_bytes;
  const uint8_t* const full = table.get() + grey_table_bytes;
  return {[=] { row(line, table.get(), w); },
          [=] {
            for (int x = 0; x < w; ++x) store_u16(line + 2 * w, x, load_u16(full, load_u16(line, x)));
          },
          w,
          {table}};
}

// The curve builder over guarded state records of random bytes (aligned,
// and misaligned to 4 mod 32), against the model's build on the same
// bytes: every byte of the state compared (the 12 bytes between the curve
// and its coarse tables must stay as they were), over the table of
// parameters from the ordinary to the non-finite and random ones.
void check_curve_builder(tone_curve_builder build, test_rng& rng) {
  using namespace tone_state;
  const auto expect_matches = [&](const curve_params& p, bool misaligned) {
    guarded_state got(misaligned);
    const std::vector<uint8_t> initial = random_state_bytes(rng, got.size());
    got.assign(initial);
    model_state want(initial);
    build(got.get(), p.intensity, p.contrast, p.global_mix, p.global_level);
    ref_build_tone_curve(want.get(), p.intensity, p.contrast, p.global_mix, p.global_level);
    ASSERT_EQ(state_difference(got.bytes(), want.bytes.data(), got.size()), "") << p << rng;
  };
  bool misaligned = false;
  for (const curve_params& p : curve_table) {
    expect_matches(p, misaligned);
    misaligned = !misaligned;
  }
  for (int n = 0; n < 24; ++n)
    expect_matches({rng.uniform_float(-10, 10), rng.uniform_float(-4, 4),
                    rng.uniform_float(-0.5f, 1.5f), rng.uniform_float(-0.5f, 2)},
                   rng.chance(0.5));
}

timed_pair time_tone_row(const tone_case& k, test_rng& rng) {
  const int w = bench_width;
  auto curve = std::make_shared<std::vector<float>>(random_curve(rng));
  const tone_response_terms terms{curve->data(), 65535.0f, 0.0f};
  auto lines = bench_bytes(8 * size_t(w), rng);
  uint8_t* const line = lines.get();
  const uint8_t* const partner = lines.get() + 2 * w;
  uint8_t* const model_out = lines.get() + 4 * w;
  return {[=] { k.fn(line, k.mono ? nullptr : partner, w, terms); },
          [=] {
            for (int x = 0; x < w; ++x) {
              const uint16_t v = load_u16(line, x);
              const uint32_t j = k.mono ? v : ref_adaptation_index(line, partner, w, x, k.green_row);
              store_u16(model_out, x, ref_tone_response(v, (*curve)[j], terms.gain, terms.offset));
            }
          },
          w,
          {lines, curve}};
}

timed_pair time_grey_table_builder(grey_table_builder build, test_rng& rng) {
  auto curve = std::make_shared<std::vector<float>>(random_curve(rng));
  const tone_response_terms terms{curve->data(), 65535.0f, 0.0f};
  auto table = bench_bytes(2 * size_t(grey_table_bytes), rng);
  return {[=] { build(table.get(), terms); },
          [=] {
            for (int v = 0; v < grey_table_entries; ++v)
              store_u16(table.get() + grey_table_bytes, v,
                        ref_tone_response(uint16_t(v), (*curve)[v], terms.gain, terms.offset));
          },
          grey_table_entries};
}

timed_pair time_grey_table_row(grey_table_row row, test_rng& rng) {
  const int w = bench_width;
  auto table = bench_bytes(size_t(grey_table_bytes) + 4 * size_t(w), rng);
  uint8_t* const line = table.get() + grey_table_bytes;
  return {[=] { row(line, table.get(), w); },
          [=] {
            for (int x = 0; x < w; ++x)
              store_u16(line + 2 * w, x, load_u16(table.get(), load_u16(line, x)));
          },
          w,
          {table}};
}

// Each call builds for another intensity: the model keeps the last
// sixteen curves it built and would otherwise time a lookup.
timed_pair time_curve_builder(tone_curve_builder build, test_rng&) {
  auto got = std::make_shared<tonemapping_state>(), want = std::make_shared<tonemapping_state>();
  auto step = std::make_shared<int>(0);
  const auto intensity = [step] { return float(++*step % 1000) * 1e-3f; };
  return {[=] { build(got.get(), intensity(), 0.6f, 0.2f, 0.3f); },
          [=] { ref_build_tone_curve(want.get(), intensity(), 0.6f, 0.2f, 0.3f); },
          TAVRIX_TONE_CURVE_ENTRIES};
}

void add_tone_rows(std::vector<variant>& v, const std::string& table_name, const tone_row_table& t) {
  const tone_case cases[] = {{t.monochrome, true, false},
                             {t.bayer[int(row_rule::nongreen_row)], false, false},
                             {t.bayer[int(row_rule::green_row)], false, true}};
  const char* const names[] = {"monochrome", "bayer_nongreen_row", "bayer_green_row"};
  for (int i = 0; i < 3; ++i)
    v.push_back({table_name + "_" + names[i], address(cases[i].fn),
                 [k = cases[i]](test_rng& rng) { check_tone_row(k, rng); },
                 [k = cases[i]](test_rng& rng) { return time_tone_row(k, rng); }});
  const grey_table_builder build_grey = t.build_grey_table;
  const grey_table_row grey_row = t.grey_by_table;
  const tone_curve_builder build_curve = t.build_curve;
  v.push_back({table_name + "_build_grey_table", address(build_grey),
               [build_grey](test_rng& rng) { check_grey_table_builder(build_grey, rng); },
               [build_grey](test_rng& rng) { return time_grey_table_builder(build_grey, rng); }});
  v.push_back({table_name + "_grey_by_table", address(grey_row),
               [grey_row](test_rng& rng) { check_grey_table_row(grey_row, rng); },
               [grey_row](test_rng& rng) { return time_grey_table_row(grey_row, rng); }});
  v.push_back({table_name + "_build_curve", address(build_curve),
               [build_curve](test_rng& rng) { check_curve_builder(build_curve, rng); },
               [build_curve](test_rng& rng) { return time_curve_builder(build_curve, rng); }});
  if (const grey_table_packer pack = t.pack_grey_table)
    v.push_back({table_name + "_pack_grey_table", address(pack),
                 [pack](test_rng& rng) { check_grey_table_packer(pack, rng); },
                 [pack](test_rng& rng) { return time_grey_table_packer(pack, rng); }});
}

// ---- sharpness and denoise: sharpness_denoise_rows_avx2 --------------------

// One entry: a luma row of one line or of two, or the chroma box mean of
// one line or of two; the other three null.
struct sharpness_case {
  sharpness_denoise_row luma;
  sharpness_denoise_row_pair luma_pair;
  box_mean_row_fn box_mean;
  box_mean_row_pair_fn box_mean_pair;
  bool sharpen, denoise, capped;

  bool is_box_mean() const { return box_mean != nullptr || box_mean_pair != nullptr; }
  int lines() const { return luma_pair != nullptr || box_mean_pair != nullptr ? 2 : 1; }
  const void* fn() const {
    return box_mean ? address(box_mean)
           : box_mean_pair ? address(box_mean_pair)
           : luma_pair ? address(luma_pair)
                       : address(luma);
  }
};

// Levels that select the row: a sharpening level when it sharpens, a
// denoising level whose bias is above 1 exactly when the row caps the
// weight (a capped row serves any bias, so it is also given others).
void levels_for(const sharpness_case& k, test_rng& rng, int32_t& sharpness, int32_t& denoise) {
  sharpness = k.sharpen ? rng.range(1, 14) : 0;
  denoise = 0;
  if (!k.denoise) return;
  std::vector<int32_t> fit;
  for (int32_t d = 1; d <= 25; ++d)
    if ((ref_coefficients(0, d).denoise_bias > 1.0f) == k.capped || (k.capped && rng.chance(0.2)))
      fit.push_back(d);
  ASSERT_FALSE(fit.empty());
  denoise = fit[size_t(rng.range(0, int(fit.size()) - 1))];
}

// Flat areas with a little noise (weak edges, where denoising acts), steps
// between them, and noise.
void fill_plane(guarded_image& src, test_rng& rng) {
  const int base = rng.range(0, 65535 - 200), spread = rng.pick({0, 3, 40, 65535});
  src.fill<uint16_t>([&](int, int, int x) {
    if (spread == 65535) return uint16_t(rng.bits32());
    const int step = (x / 7) % 2 != 0 ? rng.pick({0, 150}) : 0;
    return uint16_t(base + step + rng.range(0, spread));
  });
}

// Pixels 2..w-3 of each line are the row's; the source lines are only
// read. A two-line row writes its second line a destination pitch (of
// either sign, odd or even, a gap or none) after the first.
void check_sharpness_row(const sharpness_case& k, test_rng& rng) {
  const int lines = k.lines();
  const int min = k.is_box_mean() ? chroma_box_min_width : sharpness_min_width;
  std::vector<int> widths;
  // Every width up to three steps of the widest rows (32 columns) and
  // their four neighbour columns.
  for (int x = min; x <= min + 96; ++x) widths.push_back(x);
  for (int x : {127, 128, 129, 300, 1000}) widths.push_back(x);
  // The rows put the vertical sums of sixteen blocks of sixteen columns at
  // a time: lines of exactly one such run (287) and of one block more (288).
  for (int x : {287, 288}) widths.push_back(x);
  for (int w : widths)
    for (bool guard_after : {true, false}) {
      int32_t sharpness = 0, denoise = 0;
      if (!k.is_box_mean()) levels_for(k, rng, sharpness, denoise);
      const ref_sharpen_denoise_coeffs rc = ref_coefficients(sharpness, denoise);
      sharpen_denoise_coeffs c;
      for (int i = 0; i < 8; ++i) {
        c.denoise_slope[i] = rc.denoise_slope;
        c.denoise_bias[i] = rc.denoise_bias;
        c.sharpen_gain[i] = rc.sharpen_gain;
        c.sharpen_mean_weight[i] = rc.sharpen_mean_weight;
      }
      image_layout layout = random_layout(rng, w, 4 + lines, 2);
      layout.guard_at_start = !guard_after;
      guarded_image src(layout);
      fill_plane(src, rng);
      const std::vector<uint8_t> before = src.bytes();
      const int32_t gap = lines == 1 ? 0 : rng.range(0, 9);
      const int32_t dst_pitch = (rng.chance(0.5) ? 1 : -1) * (2 * w + gap);
      const size_t span = size_t(2 * w + (lines - 1) * (2 * w + gap));
      // Byte offsets of the destination lines in the run.
      size_t at[2] = {0, 0};
      if (lines == 2) (dst_pitch > 0 ? at[1] : at[0]) = size_t(2 * w + gap);
      output_pair out(span);
      uint16_t* const dst = reinterpret_cast<uint16_t*>(out.got.data() + at[0]);
      const uint16_t* const line = reinterpret_cast<const uint16_t*>(src.line(2));
      if (k.box_mean)
        k.box_mean(dst, line, src.pitch(), w);
      else if (k.box_mean_pair)
        k.box_mean_pair(dst, dst_pitch, line, src.pitch(), w);
      else if (k.luma_pair)
        k.luma_pair(dst, dst_pitch, line, w, src.pitch(), &c);
      else
        k.luma(dst, line, w, src.pitch(), &c);
      std::vector<std::pair<size_t, size_t>> owned;
      for (int t = 0; t < lines; ++t) {
        const uint8_t* centre = src.line(2 + t);
        for (int j = 2; j <= w - 3; ++j)
          store_u16(out.want.data() + at[t], j,
                    k.is_box_mean()
                        ? ref_box_mean_pixel(centre, src.pitch(), j)
                        : ref_luma_row_pixel(centre, src.pitch(), j, k.sharpen, k.denoise, rc));
        owned.push_back({at[t] + 4, size_t(2 * (w - 4))});
      }
      const ptrdiff_t i = out.first_wrong(owned);
      ASSERT_EQ(i, -1) << "w=" << w << " byte " << i << " of " << lines << " line(s), dst pitch "
                       << dst_pitch << ", levels " << sharpness << " " << denoise << " "
                       << layout.describe() << rng;
      ASSERT_EQ(first_difference(src, before), -1) << "source written" << rng;
    }
}

// Lines of a 1080p plane, the row's first line two below the top.
timed_pair time_sharpness_row(const sharpness_case& k, test_rng& rng) {
  const int w = bench_width, lines = k.lines();
  int32_t sharpness = 0, denoise = 0;
  if (!k.is_box_mean()) levels_for(k, rng, sharpness, denoise);
  const ref_sharpen_denoise_coeffs rc = ref_coefficients(sharpness, denoise);
  auto c = std::make_shared<sharpen_denoise_coeffs>();
  for (int i = 0; i < 8; ++i) {
    c->denoise_slope[i] = rc.denoise_slope;
    c->denoise_bias[i] = rc.denoise_bias;
    c->sharpen_gain[i] = rc.sharpen_gain;
    c->sharpen_mean_weight[i] = rc.sharpen_mean_weight;
  }
  const int32_t pitch = 2 * w;
  auto src = bench_bytes(size_t(pitch) * (4 + lines), rng), dst = bench_bytes(4 * size_t(pitch), rng);
  const uint16_t* const line = reinterpret_cast<const uint16_t*>(src.get() + 2 * pitch);
  uint16_t* const out = reinterpret_cast<uint16_t*>(dst.get());
  uint8_t* const model_out = dst.get() + 2 * pitch;
  return {[=] {
            if (k.box_mean)
              k.box_mean(out, line, pitch, w);
            else if (k.box_mean_pair)
              k.box_mean_pair(out, pitch, line, pitch, w);
            else if (k.luma_pair)
              k.luma_pair(out, pitch, line, w, pitch, c.get());
            else
              k.luma(out, line, w, pitch, c.get());
          },
          [=] {
            for (int t = 0; t < lines; ++t) {
              const uint8_t* centre = src.get() + (2 + t) * pitch;
              for (int j = 2; j <= w - 3; ++j)
                store_u16(model_out + t * pitch, j,
                          k.is_box_mean() ? ref_box_mean_pixel(centre, pitch, j)
                                          : ref_luma_row_pixel(centre, pitch, j, k.sharpen, k.denoise, rc));
            }
          },
          int64_t(w) * lines,
          {src, dst}};
}

void add_sharpness_rows(std::vector<variant>& v, const std::string& table_name,
                        const sharpness_denoise_row_table& t) {
  for (int s = 0; s < 2; ++s)
    for (int d = 0; d < 2; ++d)
      for (int c = 0; c < 2; ++c) {
        const sharpness_denoise_rows& r = t.luma[s][d][c];
        if (r.one == nullptr) continue;  // neither: the plane is copied
        const std::string name = table_name + "_luma" +
                                 (s ? "_sharpen" : "") + (d ? "_denoise" : "") +
                                 (c ? "_capped" : "_uncapped");
        const sharpness_case one{r.one, nullptr, nullptr, nullptr, s != 0, d != 0, c != 0};
        const sharpness_case pair{nullptr, r.pair, nullptr, nullptr, s != 0, d != 0, c != 0};
        v.push_back({name, one.fn(), [one](test_rng& rng) { check_sharpness_row(one, rng); },
                     [one](test_rng& rng) { return time_sharpness_row(one, rng); }});
        if (r.pair == nullptr) continue;  // lines one at a time
        v.push_back({name + "_pair", pair.fn(),
                     [pair](test_rng& rng) { check_sharpness_row(pair, rng); },
                     [pair](test_rng& rng) { return time_sharpness_row(pair, rng); }});
      }
  const sharpness_case one{nullptr, nullptr, t.chroma_box_mean.one, nullptr, false, false, false};
  const sharpness_case pair{nullptr, nullptr, nullptr, t.chroma_box_mean.pair, false, false, false};
  v.push_back({table_name + "_chroma_box_mean", one.fn(),
               [one](test_rng& rng) { check_sharpness_row(one, rng); },
               [one](test_rng& rng) { return time_sharpness_row(one, rng); }});
  v.push_back({table_name + "_chroma_box_mean_pair", pair.fn(),
               [pair](test_rng& rng) { check_sharpness_row(pair, rng); },
               [pair](test_rng& rng) { return time_sharpness_row(pair, rng); }});
}

// ---- gradient demosaic: gradient_demosaic_rows_avx2, _avx512 ---------------

// The rows of this family work as a pipeline of stages over ring lines, so
// each entry is checked through the whole filter on the table, in the
// configuration that takes it (the stage rows are in every one), at every
// even width up to three tiles and a few heights, in guard pages, against
// the per-pixel model.
struct gradient_case {
  const gradient_demosaic_row_table* table;
  const void* fn;
  uint32_t src, dst;
  bool perceptual;
};

demosaic_params gradient_entry_params(const gradient_case& k, test_rng& rng) {
  demosaic_params p{};
  const float m[9] = {1.5f, -0.3f, -0.2f, -0.25f, 1.4f, -0.15f, 0.05f, -0.45f, 1.4f};
  std::memcpy(p.matrix, m, sizeof m);
  p.apply_matrix = uint8_t(rng.range(0, 1));
  p.perceptual = k.perceptual;
  p.significant_bits = uint8_t(rng.pick({0, 12, 14}));
  return p;
}

int gradient_output_bytes(uint32_t dst) {
  return dst == fourcc("RGB3") ? 3 : dst == fourcc("RGB4") ? 4 : dst == fourcc("RGB6") ? 8
         : dst == fourcc("YUGp") ? 2 : 4;
}

// For --bench: the filter on the table and the model, one 1920 x 16 frame.
timed_pair time_gradient_entry(const gradient_case& k, test_rng& rng) {
  const bool deep = is_bayer(k.src, 16);
  const bool planar = k.dst == fourcc("YUGp") || k.dst == fourcc("YUfp");
  constexpr int w = bench_width, h = 16;
  auto src = std::make_shared<guarded_image>(
      image_layout{.width = w, .height = h, .bytes_per_pixel = deep ? 2 : 1}, k.src);
  src->fill_random(rng);
  const image_layout dl{.width = w, .height = h, .bytes_per_pixel = gradient_output_bytes(k.dst),
                        .planes = planar ? 3 : 1};
  auto got = std::make_shared<guarded_image>(dl, k.dst);
  auto p = std::make_shared<demosaic_params>(gradient_entry_params(k, rng));
  const gradient_demosaic_row_table* table = k.table;
  auto row = [=] {
    const image_buffer s = src->record(0);
    image_buffer g = got->record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
    gradient_demosaic_filter(*table, &g, &s, p.get());
  };
  auto model = [=] {
    const image_buffer s = src->record(0);
    image_buffer g = got->record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
    ref::ref_transform_by_gradient(&g, &s, p.get());
  };
  return {row, model, int64_t(w) * h, {src, got, p}};
}

void check_gradient_entry(const gradient_case& k, test_rng& rng) {
  const bool deep = is_bayer(k.src, 16);
  const bool planar = k.dst == fourcc("YUGp") || k.dst == fourcc("YUfp");
  const int bytes = gradient_output_bytes(k.dst);
  for (int w = gradient_min_width; w <= 3 * gradient_tile_width + 20; w += 2) {
    const int h = gradient_min_height + int(rng.range(0, 3));
    guarded_image src(image_layout{.width = w, .height = h, .bytes_per_pixel = deep ? 2 : 1}, k.src);
    src.fill_random(rng);
    const image_layout dl{.width = w, .height = h, .bytes_per_pixel = bytes, .planes = planar ? 3 : 1};
    guarded_image got(dl, k.dst), want(dl, k.dst);
    const demosaic_params p = gradient_entry_params(k, rng);
    const image_buffer s = src.record(0);
    image_buffer g = got.record(TAVRIX_IMAGE_FLAG_TOP_DOWN), wr = want.record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
    gradient_demosaic_filter(*k.table, &g, &s, &p);
    ref::ref_transform_by_gradient(&wr, &s, &p);
    const ptrdiff_t off = first_difference(got, want);
    ASSERT_EQ(off, -1) << w << "x" << h << ": " << describe_difference(got, want, off) << rng;
  }
}

// Every entry of a gradient demosaic rows table, checked (and timed) through
// the filter on that table.
void add_gradient_rows(std::vector<variant>& v, const std::string& name,
                       const gradient_demosaic_row_table& t) {
  const char* const outputs[] = {"rgb3", "rgb4", "rgb6", "yugp", "yufp"};
  const uint32_t out_codes[] = {fourcc("RGB3"), fourcc("RGB4"), fourcc("RGB6"), fourcc("YUGp"),
                                fourcc("YUfp")};
  auto add = [&](const std::string& entry, const gradient_case& k) {
    v.push_back({name + "_" + entry, k.fn, [k](test_rng& rng) { check_gradient_entry(k, rng); },
                 [k](test_rng& rng) { return time_gradient_entry(k, rng); }});
  };
  for (int pc = 0; pc < 2; ++pc) {
    const std::string space = pc ? "_perceptual" : "_linear";
    add("load8" + space, {&t, address(t.load8[pc]), fourcc("RGGB"), fourcc("RGB4"), pc != 0});
    add("load16" + space, {&t, address(t.load16[pc]), fourcc("BG16"), fourcc("RGB6"), pc != 0});
    for (int f = 0; f < gradient_output_count; ++f)
      add("output_" + std::string(outputs[f]) + space,
          {&t, address(t.output[f][pc]), f % 2 ? fourcc("GRBG") : fourcc("GB16"), out_codes[f],
           pc != 0});
  }
  const std::pair<const char*, const void*> stages[] = {{"differences", address(t.differences)},
                                                        {"sums", address(t.sums)},
                                                        {"green", address(t.green)},
                                                        {"diagonal", address(t.diagonal)}};
  for (const auto& [stage, fn] : stages) add(stage, {&t, fn, fourcc("BA81"), fourcc("YUfp"), false});
}

// ---- the list --------------------------------------------------------------

// The AVX-512 rows are checked where the processor runs them (F, BW, DQ,
// VL); elsewhere the list holds only the other tables.
bool runs_avx512_rows() {
#if defined(__x86_64__)
  __builtin_cpu_init();  // the list is made before main
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

// The 128-bit rows built with AVX and FMA run where both are.
bool runs_fma_rows() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx");
#else
  return false;
#endif
}

const std::vector<variant>& all_variants() {
  static const std::vector<variant> v = [] {
    std::vector<variant> all;
#if defined(__x86_64__)
    add_edge_rows(all, "edge_rows_avx2", edge_rows_avx2);
    if (runs_avx512_rows()) add_edge_rows(all, "edge_rows_avx512", edge_rows_avx512);
    add_matrix_rows(all, "matrix_rows_avx2", matrix_rows_avx2);
    if (runs_avx512_rows()) add_matrix_rows(all, "matrix_rows_avx512", matrix_rows_avx512);
    add_gradient_rows(all, "gradient_demosaic_rows_avx2", gradient_demosaic_rows_avx2);
    if (runs_avx512_rows())
      add_gradient_rows(all, "gradient_demosaic_rows_avx512", gradient_demosaic_rows_avx512);
    add_yuv_rows(all, "yuv_rows_avx2", yuv_rows_avx2);
    if (runs_avx512_rows()) add_yuv_rows(all, "yuv_rows_avx512", yuv_rows_avx512);
    add_tone_rows(all, "tone_rows_avx2", tone_rows_avx2);
    if (runs_avx512_rows()) add_tone_rows(all, "tone_rows_avx512", tone_rows_avx512);
    add_sharpness_rows(all, "sharpness_denoise_rows_avx2", sharpness_denoise_rows_avx2);
    if (runs_avx512_rows())
      add_sharpness_rows(all, "sharpness_denoise_rows_avx512", sharpness_denoise_rows_avx512);
    if (runs_fma_rows()) {
      add_matrix_rows(all, "matrix_rows_128fma", matrix_rows_128_fma);
      add_tone_rows(all, "tone_rows_128fma", tone_rows_128_fma);
      add_sharpness_rows(all, "sharpness_denoise_rows_128fma", sharpness_denoise_rows_128_fma);
    }
#endif
    add_yuv_pixel_rows(all);
    add_edge_rows(all, "edge_rows_128", edge_rows_128);
    add_matrix_rows(all, "matrix_rows_128", matrix_rows_128);
    add_gradient_rows(all, "gradient_demosaic_rows_128", gradient_demosaic_rows_128);
    add_yuv_rows(all, "yuv_rows_128", yuv_rows_128);
    add_tone_rows(all, "tone_rows_128", tone_rows_128);
    add_sharpness_rows(all, "sharpness_denoise_rows_128", sharpness_denoise_rows_128);
    return all;
  }();
  return v;
}

class VariantCheck : public ::testing::TestWithParam<variant> {};

TEST_P(VariantCheck, MatchesModel) {
  test_rng rng;
  GetParam().check(rng);
}

INSTANTIATE_TEST_SUITE_P(Tables, VariantCheck, ::testing::ValuesIn(all_variants()),
                         [](const auto& info) { return info.param.name; });

// Every non-null entry of a table, read as the array of function pointers
// it is made of.
template <typename Table>
std::vector<const void*> entries_of(const Table& t) {
  static_assert(sizeof(Table) % sizeof(void*) == 0);
  std::vector<const void*> e(sizeof(Table) / sizeof(void*));
  std::memcpy(e.data(), &t, sizeof(Table));
  std::erase(e, nullptr);
  return e;
}

TEST(VariantCheck, ListsEveryEntryOfEveryTable) {
  std::set<const void*> listed;
  for (const variant& v : all_variants()) listed.insert(v.fn);
  const std::pair<const char*, std::vector<const void*>> tables[] = {
#if defined(__x86_64__)
      {"edge_rows_avx2", entries_of(edge_rows_avx2)},
      {"edge_rows_avx512", runs_avx512_rows() ? entries_of(edge_rows_avx512)
                                              : entries_of(edge_rows_avx2)},
      {"matrix_rows_avx2", entries_of(matrix_rows_avx2)},
      {"matrix_rows_avx512", runs_avx512_rows() ? entries_of(matrix_rows_avx512)
                                                : entries_of(matrix_rows_avx2)},
      {"yuv_rows_avx2", entries_of(yuv_rows_avx2)},
      {"yuv_rows_avx512", runs_avx512_rows() ? entries_of(yuv_rows_avx512)
                                             : entries_of(yuv_rows_avx2)},
      {"tone_rows_avx2", entries_of(tone_rows_avx2)},
      {"tone_rows_avx512", runs_avx512_rows() ? entries_of(tone_rows_avx512)
                                              : entries_of(tone_rows_avx2)},
      {"sharpness_denoise_rows_avx2", entries_of(sharpness_denoise_rows_avx2)},
      {"sharpness_denoise_rows_avx512", runs_avx512_rows()
                                            ? entries_of(sharpness_denoise_rows_avx512)
                                            : entries_of(sharpness_denoise_rows_avx2)},
      {"gradient_demosaic_rows_avx2", entries_of(gradient_demosaic_rows_avx2)},
      {"gradient_demosaic_rows_avx512", runs_avx512_rows() ? entries_of(gradient_demosaic_rows_avx512)
                                                           : entries_of(gradient_demosaic_rows_avx2)},
      {"matrix_rows_128fma", runs_fma_rows() ? entries_of(matrix_rows_128_fma)
                                             : entries_of(matrix_rows_128)},
      {"tone_rows_128fma", runs_fma_rows() ? entries_of(tone_rows_128_fma)
                                           : entries_of(tone_rows_128)},
      {"sharpness_denoise_rows_128fma", runs_fma_rows() ? entries_of(sharpness_denoise_rows_128_fma)
                                                        : entries_of(sharpness_denoise_rows_128)},
#endif
      {"yuv_pixel_rows", entries_of(yuv_pixel_rows)},
      {"edge_rows_128", entries_of(edge_rows_128)},
      {"matrix_rows_128", entries_of(matrix_rows_128)},
      {"gradient_demosaic_rows_128", entries_of(gradient_demosaic_rows_128)},
      {"yuv_rows_128", entries_of(yuv_rows_128)},
      {"tone_rows_128", entries_of(tone_rows_128)},
      {"sharpness_denoise_rows_128", entries_of(sharpness_denoise_rows_128)},
  };
  for (const auto& [name, entries] : tables) {
    EXPECT_FALSE(entries.empty()) << name;
    for (size_t i = 0; i < entries.size(); ++i)
      EXPECT_EQ(listed.count(entries[i]), 1u) << name << ": entry " << i << " has no check";
  }
}

// ---- --bench: each row beside its model ----------------------------------

// Nanoseconds per pixel of `call`: the fastest of seven batches, each
// repeated until it takes about two milliseconds.
double ns_per_pixel(const std::function<void()>& call, int64_t pixels) {
  call();  // warm the caches and the branch predictors
  int reps = 1;
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) call();
    if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(2) || reps > (1 << 20))
      break;
    reps *= 2;
  }
  double best = 1e300;
  for (int batch = 0; batch < 7; ++batch) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) call();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ns / reps);
  }
  return best / double(pixels);
}

// Prints every timed entry whose name contains `filter`: nanoseconds per
// pixel of the row and of its per-pixel model, and the model's time over
// the row's (the row's speed-up), in one run as checkasm does.
int run_bench(const std::string& filter) {
  std::printf("%-64s %10s %10s %9s\n", "entry", "row ns/px", "model", "speed-up");
  test_rng rng;
  for (const variant& v : all_variants()) {
    if (v.name.find(filter) == std::string::npos) continue;
    if (!v.timing) {
      std::printf("%-64s %10s\n", v.name.c_str(), "-");
      continue;
    }
    const timed_pair t = v.timing(rng);
    const double row = ns_per_pixel(t.row, t.pixels), model = ns_per_pixel(t.model, t.pixels);
    std::printf("%-64s %10.3f %10.3f %8.1fx\n", v.name.c_str(), row, model, model / row);
  }
  return 0;
}

}  // namespace
}  // namespace tavrix::test

// Usage: variant_check_test [gtest options]                 the check
//        variant_check_test --bench [substring of the entry names]
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bench")
    return tavrix::test::run_bench(argc > 2 ? argv[2] : "");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
