// SPDX-License-Identifier: MIT
// tavrix-filter develop: a camera's raw mosaic to a finished sRGB picture:
// sensor levels and white balance, the demosaic (the gradient demosaic by
// default, or the matrix or edge demosaic) in its working space with the
// camera's colour matrix, optional sharpness and denoise, tone mapping,
// and the sRGB encoding.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <type_traits>
#include <memory>
#include <optional>

#include "camera/auto_balance.h"
#include "camera/colour_tonemap.h"
#include "camera/develop_stages.h"
#include "camera/dng_opcodes.h"
#include "camera/highlights.h"
#include "camera/raw_corrections.h"
#include "camera/sensor_levels.h"
#include "cli/command_support.h"
#include "cli/develop.h"
#include "host/tonemap_strips.h"
#include "host/tool_error.h"
#include "io/raw_files.h"

namespace tavrix::tool {
namespace {

std::string matrix_text(const color_transform_params& p) {
  if (!p.apply_matrix) return "none";
  std::string s;
  for (int i = 0; i < 9; ++i) {
    char v[16];
    std::snprintf(v, sizeof v, "%s%.4g", i == 0 ? "" : i % 3 ? "," : ";", p.matrix[i] / 64.0);
    s += v;
  }
  return s;
}

std::string matrix_text(const std::array<float, 9>& m) {
  std::string s;
  for (int i = 0; i < 9; ++i) {
    char v[16];
    // + 0.0: no "-0" for a negative zero.
    std::snprintf(v, sizeof v, "%s%.4g", i == 0 ? "" : i % 3 ? "," : ";", double(m[size_t(i)]) + 0.0);
    s += v;
  }
  return s;
}

std::string levels_text(const sensor_levels& l) {
  char s[160];
  std::snprintf(s, sizeof s, "black %d,%d,%d,%d white %d wb %.4g,%.4g,%.4g", l.black[0],
                l.black[1], l.black[2], l.black[3], l.white, l.gain[0] / double(gain_one),
                l.gain[1] / double(gain_one), l.gain[3] / double(gain_one));
  return s;
}

// Every u16 as itself: encode_line through it only puts samples in file
// order.
std::vector<uint16_t> identity_table() {
  std::vector<uint16_t> t(65536);
  for (size_t v = 0; v < t.size(); ++v) t[v] = uint16_t(v);
  return t;
}

class stopwatch {
 public:
  stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// ---- settings ----

enum class defects_mode { file, automatic, none };
enum class highlights_mode { clip, reconstruct, none };

struct develop_settings {
  io_paths io;
  run_settings run;
  std::optional<raw_layout> raw;
  int out_bits = 8;
  bool auto_wb = false, auto_exposure = false;
  float exposure = 0;
  defects_mode defects = defects_mode::file;
  std::optional<std::string> shading;  // a flat-field frame, or "none"
  highlights_mode highlights = highlights_mode::clip;
  bool tonemap = false;
  float intensity = 0, contrast = 1;
  std::optional<float> tone_level, tone_gain;  // else from the picture
  int sharpness = 0, denoise = 0;
  demosaic_method method = demosaic_method::best;
  demosaic_space space = demosaic_space::perceptual;
  bool refine() const { return sharpness > 0 || denoise != 0; }
};

develop_settings develop_settings_of(const command_line& args) {
  develop_settings d;
  d.io = input_output(args);
  d.run = run_settings_of(args);
  d.raw = raw_layout_of(args);
  d.out_bits = args.whole_number("--bits", 8, 8, 16);
  if (d.out_bits != 8 && d.out_bits != 16)
    throw usage_error("--bits: expected 8 or 16, got " + std::to_string(d.out_bits));
  if (output_kind(d.io.output) == file_kind::raw)
    throw usage_error(d.io.output + ": develop writes pictures (.png, .tif, .ppm)");
  d.auto_wb = args.value("--wb") == "auto";
  d.auto_exposure = args.value("--exposure") == "auto";
  if (!d.auto_exposure) d.exposure = args.real_number("--exposure", 0);
  const std::string defects = args.choice("--defects", "file", {"file", "auto", "none"});
  d.defects = defects == "auto" ? defects_mode::automatic
              : defects == "none" ? defects_mode::none
                                  : defects_mode::file;
  d.shading = args.value("--shading");
  const std::string highlights = args.choice("--highlights", "clip", {"clip", "reconstruct", "none"});
  d.highlights = highlights == "reconstruct" ? highlights_mode::reconstruct
                 : highlights == "none"      ? highlights_mode::none
                                             : highlights_mode::clip;
  d.tonemap = args.has("--tonemap");
  d.intensity = args.real_number("--intensity", 0);
  d.contrast = args.real_number("--tone-contrast", 1);
  if (args.has("--tone-level")) d.tone_level = args.real_number("--tone-level", 16);
  if (args.has("--tone-gain")) d.tone_gain = args.real_number("--tone-gain", 1);
  d.sharpness = args.whole_number("--sharpness", 0);
  d.denoise = args.whole_number("--denoise", 0);
  const std::string method = args.choice("--demosaic", "best", {"best", "matrix", "edge"});
  d.method = method == "matrix" ? demosaic_method::matrix
             : method == "edge" ? demosaic_method::edge
                                : demosaic_method::best;
  // Every method scores higher in the perceptual space (see develop_stages.h).
  const std::string space = args.choice("--demosaic-space", "auto", {"auto", "linear", "perceptual"});
  d.space = space == "linear" ? demosaic_space::linear : demosaic_space::perceptual;
  return d;
}

// ---- stages ----

// The mosaic as read, its code, and the checks of its size.
struct develop_input {
  mosaic_input in;
  bool camera = false;
  uint32_t code = 0;
  int width = 0, height = 0;
};

develop_input read_develop_input(const command_line& args, const develop_settings& d,
                                std::optional<mosaic_input> given) {
  develop_input r;
  if (given) {
    r.in = std::move(*given);
    r.in.levels = sensor_levels_of(args, r.in.camera ? r.in.camera->levels : sensor_levels{});
    crop_input(d.io, r.in.image);
  } else {
    r.in = read_mosaic_input(args, d.io, d.raw);
  }
  r.camera = r.in.camera.has_value();
  if (r.camera) crop_to_even(r.in.image);
  r.code = mosaic_code(args, r.in.image, d.io.input);
  require_even_width(d.io.input, r.in.image);
  r.width = r.in.image.width;
  r.height = r.in.image.height;
  const int w = r.width, h = r.height;
  int min_w = TAVRIX_MATRIX_MIN_WIDTH_16, min_h = TAVRIX_MATRIX_MIN_HEIGHT;
  if (d.method == demosaic_method::best) {
    min_w = TAVRIX_GRADIENT_MIN_WIDTH;
    min_h = TAVRIX_GRADIENT_MIN_HEIGHT;
  } else if (d.method == demosaic_method::edge) {
    min_w = TAVRIX_EDGE_MIN_WIDTH;
    min_h = TAVRIX_EDGE_MIN_HEIGHT;
  }
  if (d.tonemap && min_w < TAVRIX_TONEMAPPING_MIN_WIDTH) min_w = TAVRIX_TONEMAPPING_MIN_WIDTH;
  if (h % 2 || w < min_w || h < min_h)
    throw tool_error(d.io.input + ": develop needs an even number of lines and at least " +
                     size_text(min_w, min_h) + " pixels; this mosaic is " + size_text(w, h));
  return r;
}

// Levels and white balance: the file's own, under the options, the gains
// scaled by the exposure.
sensor_levels develop_levels(const develop_input& r, float exposure) {
  sensor_levels levels = r.in.levels;
  if (!levels.white) levels.white = declared_maximum(r.in.image);
  for (int c = 0; c < 4; ++c)
    levels.gain[size_t(c)] = int(std::fmin(
        std::nearbyint(levels.gain[size_t(c)] * std::exp2(double(exposure))), 64 * gain_one));
  return levels;
}

// Black and range of each CFA place (index 2 (y & 1) + (x & 1)).
quad_levels place_levels(const sensor_levels& l, uint32_t code) {
  quad_levels q;
  for (int p = 0; p < 4; ++p) {
    const cfa_channel c = channel_at(code, p & 1, p >> 1);
    q.black[size_t(p)] = l.black[size_t(c)];
    q.range[size_t(p)] = std::max(l.white - l.black[size_t(c)], 1);
    q.colour[size_t(p)] = c == cfa_red ? 0 : c == cfa_blue ? 2 : 1;
  }
  return q;
}

// In one read of its size: through stream iterators a byte at a time, a
// 48 MB raw file took 80 ms.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) throw tool_error(path + ": cannot read the file");
  const std::streamoff size = f.tellg();
  std::vector<uint8_t> bytes(size > 0 ? size_t(size) : 0);
  f.seekg(0);
  if (size > 0 && !f.read(reinterpret_cast<char*>(bytes.data()), size))
    throw tool_error(path + ": cannot read the file");
  return bytes;
}

// The raw-domain corrections the options and the file ask for: the DNG's
// bad-pixel lists and gain maps, automatic defects, a flat-field frame.
// `notes` receives what was found, for the report.
raw_corrections develop_corrections(const command_line& args, const develop_settings& d,
                                    const develop_input& r, const sensor_levels& levels,
                                    std::string& notes) {
  raw_corrections c;
  c.auto_defects = d.defects == defects_mode::automatic;
  for (int p = 0; p < 4; ++p) {
    const cfa_channel ch = channel_at(r.code, p & 1, p >> 1);
    c.green_place[size_t(p)] = ch == cfa_green_red || ch == cfa_green_blue;
  }
  const bool file_shading = !d.shading;
  if (r.camera && r.in.camera->dng && (d.defects != defects_mode::none || file_shading)) {
    const std::vector<uint8_t> bytes = file_bytes(d.io.input);
    dng_opcodes ops = read_dng_opcodes(bytes.data(), bytes.size(), d.io.input);
    const int fx = d.io.crop ? d.io.crop->x : 0, fy = d.io.crop ? d.io.crop->y : 0;
    if (d.defects != defects_mode::none) {
      c.defects = ops.defects;
      c.defects.frame_x = fx;
      c.defects.frame_y = fy;
    }
    if (file_shading)
      for (gain_map& g : ops.maps) {
        g.frame_x = fx;
        g.frame_y = fy;
        g.frame_width = r.in.camera->area_width;
        g.frame_height = r.in.camera->area_height;
        c.maps.push_back(g);
      }
    const size_t listed = ops.defects.points.size() + ops.defects.rects.size();
    if (listed || ops.defects.constant || !ops.maps.empty())
      notes += "DNG opcodes: " + std::to_string(listed) + " bad pixels/areas" +
               (ops.defects.constant ? ", constant " + std::to_string(*ops.defects.constant) : "") +
               ", " + std::to_string(ops.maps.size()) + " gain maps";
    if (!ops.skipped.empty()) notes += (notes.empty() ? "" : "; ") + std::string("opcodes skipped:");
    for (const std::string& id : ops.skipped) notes += " " + id;
  }
  if (d.shading && *d.shading != "none") {
    io_paths flat_io = d.io;
    flat_io.input = *d.shading;
    mosaic_input flat = read_mosaic_input(args, flat_io, d.raw);
    if (flat.camera) crop_to_even(flat.image);
    if (flat.image.width != r.width || flat.image.height != r.height || flat.image.channels != 1 ||
        flat.image.planes != 1)
      throw tool_error(*d.shading + ": the flat-field frame is " +
                       size_text(flat.image.width, flat.image.height) + ", the picture " +
                       size_text(r.width, r.height) + "; they must be the same mosaic");
    const quad_levels q = place_levels(levels, r.code);
    auto maps = [&](const auto* data) {
      using In = std::remove_const_t<std::remove_pointer_t<decltype(data)>>;
      return flat_field_maps(mosaic_view<In>{data, r.width, r.height, q.black, q.range}, 8,
                             *d.shading);
    };
    c.maps = flat.image.bytes_per_sample == 2
                 ? maps(reinterpret_cast<const uint16_t*>(flat.image.samples.data()))
                 : maps(flat.image.samples.data());
    notes += (notes.empty() ? "" : "; ") + std::string("flat field ") + *d.shading;
  }
  prepare_shading(c, r.width);
  return c;
}

// One timed stage of the pipeline: its name and description for the
// report, the work of one run, and the time of every run.
struct stage {
  std::string name, what;
  std::function<void()> run;
  std::vector<double> ms;
};

// What the demosaic stage of a method writes, and whether a colour stage
// (back to linear light, the camera matrix) follows it: the gradient
// demosaic does both itself; the matrix demosaic applies the matrix itself
// in linear light; the edge demosaic writes 8-bit pixels without matrix.
struct demosaic_plan {
  uint32_t mosaic_code;    // what the demosaic reads
  uint32_t demosaic_code;  // what it writes
  bool colour_stage;       // linear light and matrix by the program
  bool space_table;        // the levelled mosaic mapped into the working space
};

demosaic_plan demosaic_plan_of(const develop_settings& d, uint32_t camera_code) {
  const uint32_t yuv_or_rgb = d.refine() ? code("YUGp") : code("RGB6");
  switch (d.method) {
    case demosaic_method::best:
      return {bayer_code_with_depth(camera_code, 2), yuv_or_rgb, false, false};
    case demosaic_method::matrix:
      if (d.space == demosaic_space::linear)
        return {bayer_code_with_depth(camera_code, 2), yuv_or_rgb, false, false};
      return {bayer_code_with_depth(camera_code, 2), code("RGB6"), true, true};
    case demosaic_method::edge:
      break;
  }
  return {bayer_code_with_depth(camera_code, 1), code("RGB4"), true, true};
}

// Lines first .. end - 1 of the mosaic through the corrections and the
// level tables into the 16-bit mosaic.
// With `highlights`, each line's flag in `clipped_lines` says whether it
// holds a clipped sample (looked for while the line is in cache).
template <typename In>
void level_lines(const level_tables& t, const raw_corrections& c, const mosaic_view<In>& m,
                 host_image& out, int first, int end, correction_counts& counts,
                 const highlight_levels* highlights, std::vector<uint8_t>& clipped_lines) {
  std::vector<In> corrected(c.any() ? size_t(m.width) : 0);
  std::optional<line_corrector<In>> corrector;
  if (c.any()) corrector.emplace(c, m, first, end);
  for (int y = first; y < end; ++y) {
    const In* line = m.line(y);
    if (corrector) {
      corrector->correct(y, corrected.data(), counts);
      line = corrected.data();
    }
    auto* levelled = reinterpret_cast<uint16_t*>(out.line(y));
    t.map_line(line, levelled, m.width, y);
    if (highlights) clipped_lines[size_t(y)] = line_has_clipped(levelled, m.width, y, *highlights);
  }
}

template <typename In>
void gather_lines(const mosaic_view<In>& m, const quad_levels& q, int first, int end,
                  quad_statistics& out) {
  for (int y = first & ~1; y + 1 < end; y += 2)
    if (sampled_pair(y, statistics_pair_step(m.height))) {
      // The pair below gives the vertical gradients (read across the
      // strip's end: the mosaic is whole in memory).
      const bool below = y + 3 < m.height;
      gather_quads(m.line(y), m.line(y + 1), below ? m.line(y + 2) : nullptr,
                   below ? m.line(y + 3) : nullptr, m.width, q, out);
    }
}

// The images between the stages and the module's filters that fill them:
// levels (16-bit mosaic, with the raw corrections and the automatic
// balance and exposure), the mosaic in the working space (matrix and edge
// demosaics), the demosaic, the colour stage (matrix and edge demosaics in
// the perceptual space, and the edge demosaic), optional sharpness and
// denoise through YUGp and back to RGB6, optional tone mapping of the
// pixels' values, and the encoding to the output's depth.
class develop_pipeline {
 public:
  develop_pipeline(const develop_settings& d, const develop_input& r, const sensor_levels& levels,
                   const raw_corrections& corrections, const std::string& corrections_notes,
                   const color_transform_params& params, const std::array<float, 9>& camera_matrix,
                   const host_setup& host)
      : d_(d), r_(r), w_(r.width), h_(r.height), params_(params), camera_matrix_(camera_matrix),
        levels_(levels), corrections_(corrections), corrections_notes_(corrections_notes),
        plan_(demosaic_plan_of(d, r.code)),
        mosaic_(bayer_code_with_depth(r.code, 2), w_, h_),
        space_mosaic_(plan_.space_table ? host_image(plan_.mosaic_code, w_, h_) : host_image()),
        demosaiced_(plan_.demosaic_code, w_, h_),
        coloured_(plan_.colour_stage ? host_image(d.refine() ? code("YUGp") : code("RGB6"), w_, h_)
                                     : host_image()),
        refined_(d.refine() ? host_image(code("YUGp"), w_, h_) : host_image()),
        linear_rgb_(d.refine() ? host_image(code("RGB6"), w_, h_) : host_image()),
        value_(d.tonemap ? host_image(code("Y16 "), w_, h_) : host_image()),
        toned_(d.tonemap ? host_image(code("Y16 "), w_, h_) : host_image()),
        encoding_(encode_table(d.out_bits == 16 ? 65535 : 255, false)),
        identity_(d.tonemap ? identity_table() : std::vector<uint16_t>()),
        pool_(d.run.threads),
        pairs_(plan_strips(h_, d.run.threads, 2,
                           d.method == demosaic_method::best ? TAVRIX_GRADIENT_MIN_HEIGHT
                                                             : TAVRIX_MATRIX_MIN_HEIGHT)),
        lines_(plan_strips(h_, d.run.threads, 1, TAVRIX_SHARPNESS_CHROMA_MIN_HEIGHT)) {
    const int full = plan_.mosaic_code == bayer_code_with_depth(r.code, 1) ? 255 : 65535;
    if (plan_.space_table) space_table_ = working_space_table(d.space, full);
    if (plan_.colour_stage) to_linear_ = linear_light_table(d.space, full);
    gradient_params_.apply_matrix = 1;
    std::memcpy(gradient_params_.matrix, camera_matrix.data(), sizeof gradient_params_.matrix);
    gradient_params_.perceptual = d.space == demosaic_space::perceptual;
    gradient_params_.significant_bits = 16;
    find_filters(host);
    tone_.intensity = d.intensity;
    tone_.contrast = d.contrast;
    tone_.global_mix = 1;
    if (d.tonemap)
      tone_strips_ = std::make_unique<tonemap_strips>(toned_, tone_filter_, tone_, d.run.threads);
    plan_stages();
  }

  std::vector<stage>& stages() { return stages_; }

  // The encoded picture, line by line, as the last encode stage left it
  // in the lines of the linear picture.
  picture_lines picture() {
    host_image& rgb_image = rgb();
    picture_lines p;
    p.width = w_;
    p.height = h_;
    p.channels = 3;
    p.bytes_per_sample = d_.out_bits == 16 ? 2 : 1;
    p.fourcc = d_.out_bits == 16 ? code("RGB6") : code("RGB3");
    p.line = [&rgb_image](int y) { return static_cast<const uint8_t*>(rgb_image.line(y)); };
    return p;
  }

  // The figures of the last run's corrections and statistics, as stages of
  // their own (their time is part of the levels stage).
  std::vector<stage> level_details() const {
    std::vector<stage> s;
    if (!stats_text_.empty()) s.push_back({"  stats", stats_text_, nullptr, stats_ms_});
    if (corrections_.auto_defects || !corrections_.defects.empty())
      s.push_back({"  defects", std::to_string(counts_.defects) + " samples replaced" +
                                    (corrections_.auto_defects ? " (automatic and listed)" : " (listed)"),
                   nullptr, defect_ms_});
    if (!corrections_.maps.empty())
      s.push_back({"  shading", std::to_string(corrections_.maps.size()) + " gain maps over " +
                                    std::to_string(counts_.shaded) + " samples",
                   nullptr, shading_ms_});
    if (d_.highlights == highlights_mode::reconstruct)
      s.push_back({"  highlights", std::to_string(reconstructed_) + " clipped samples raised",
                   nullptr, highlight_ms_});
    return s;
  }

 private:
  host_image& rgb() {
    if (d_.refine()) return linear_rgb_;
    return plan_.colour_stage ? coloured_ : demosaiced_;
  }
  // The YUGp picture the sharpness stage reads.
  host_image& luma_chroma() { return plan_.colour_stage ? coloured_ : demosaiced_; }
  const host_image& demosaic_input() const { return plan_.space_table ? space_mosaic_ : mosaic_; }

  void find_filters(const host_setup& host) {
    const module_host& m = *host.module;
    const image_type in = demosaic_input().type(), out = demosaiced_.type();
    if (d_.method == demosaic_method::best)
      gradient_ = reinterpret_cast<transform_by_gradient_fn>(
          m.two_image_filter(gradient_family, out, in, host.features));
    else if (d_.method == demosaic_method::edge)
      edge_ = reinterpret_cast<transform_by_edge_fn>(
          m.two_image_filter(edge_family, out, in, host.features));
    else
      matrix_ = reinterpret_cast<transform_by_matrix_fn>(
          m.two_image_filter(matrix_family, out, in, host.features));
    if (d_.tonemap)
      tone_filter_ = reinterpret_cast<tonemapping_fn>(
          m.in_place_filter(tonemapping_family, toned_.type(), host.features));
    if (!d_.refine()) return;
    sharpen_ = reinterpret_cast<sharpness_denoise_fn>(
        m.two_image_filter(sharpness_family, refined_.type(), luma_chroma().type(), host.features));
    to_rgb_ = reinterpret_cast<image_transform_fn>(
        m.two_image_filter(yuv_family, linear_rgb_.type(), refined_.type(), host.features));
  }

  void on_strips(const std::vector<strip>& strips, const std::function<void(const strip&)>& f) {
    pool_.run(int(strips.size()), [&](int i) { f(strips[size_t(i)]); });
  }

  std::string demosaic_text() const {
    const char* space = d_.space == demosaic_space::perceptual ? "perceptual" : "linear";
    const std::string road = code_text(demosaic_input().fourcc()) + " -> " +
                             code_text(demosaiced_.fourcc()) + ", " + space;
    switch (d_.method) {
      case demosaic_method::best:
        return "gradient " + road + ", colour matrix " + matrix_text(camera_matrix_);
      case demosaic_method::matrix:
        return "matrix " + road + ", colour matrix " +
               (plan_.colour_stage ? "in the colour stage" : matrix_text(params_));
      case demosaic_method::edge:
        break;
    }
    return "edge " + road + ", colour matrix in the colour stage";
  }

  void plan_stages() {
    stages_.push_back({"levels", "", [this] { run_levels(); }, {}});
    if (plan_.space_table)
      stages_.push_back({"space", std::string(d_.space == demosaic_space::perceptual
                                                  ? "square root"
                                                  : "linear") +
                                      " " + code_text(mosaic_.fourcc()) + " -> " +
                                      code_text(space_mosaic_.fourcc()),
                         [this] { run_space(); }, {}});
    stages_.push_back({"demosaic", demosaic_text(), [this] { run_demosaic(); }, {}});
    if (plan_.colour_stage)
      stages_.push_back({"colour", "linear light, colour matrix " + matrix_text(camera_matrix_) +
                                       " -> " + code_text(coloured_.fourcc()),
                         [this] { run_colour(); }, {}});
    if (d_.refine()) {
      stages_.push_back({"sharpen", "sharpness " + std::to_string(d_.sharpness) + " denoise " +
                                        std::to_string(d_.denoise) + " YUGp",
                         [this] { run_sharpen(); }, {}});
      stages_.push_back({"yuv2rgb", "YUGp -> RGB6", [this] { run_to_rgb(); }, {}});
    }
    if (d_.tonemap) stages_.push_back({"tonemap", "", [this] { run_tonemap(); }, {}});
    stages_.push_back({"encode",
                       std::string(d_.tonemap ? "tone-mapped colours, sRGB" : "sRGB") + " " +
                           (d_.out_bits == 16 ? "16" : "8") + "-bit",
                       [this] { run_encode(); }, {}});
  }

  template <typename In>
  mosaic_view<In> view() const {
    const quad_levels q = place_levels(levels_, r_.code);
    return {reinterpret_cast<const In*>(r_.in.image.samples.data()), w_, h_, q.black, q.range};
  }

  void run_levels() {
    if (r_.in.image.bytes_per_sample == 2)
      levels_pass<uint16_t>();
    else
      levels_pass<uint8_t>();
  }

  // Automatic balance and exposure: the quads' statistics of every strip,
  // in line order, then the estimates (the levels' gains).
  template <typename In>
  void estimate(sensor_levels& l) {
    stopwatch t;
    const mosaic_view<In> m = view<In>();
    const quad_levels q = place_levels(levels_, r_.code);
    std::vector<quad_statistics> parts(pairs_.size());
    pool_.run(int(pairs_.size()), [&](int i) {
      gather_lines(m, q, pairs_[size_t(i)].first, pairs_[size_t(i)].end, parts[size_t(i)]);
    });
    quad_statistics all;
    for (const quad_statistics& p : parts) all.append(p);
    char text[256];
    std::array<double, 3> gains = {l.gain[cfa_red] / double(gain_one),
                                   l.gain[cfa_green_red] / double(gain_one),
                                   l.gain[cfa_blue] / double(gain_one)};
    std::string what;
    if (d_.auto_wb) {
      const illuminant_locus locus =
          r_.camera ? camera_locus(r_.in.camera->calibrations) : generic_locus();
      const balance_estimate b = estimate_white_balance(all, locus);
      gains = {b.gains[0] * gains[1], gains[1], b.gains[2] * gains[1]};
      std::snprintf(text, sizeof text,
                    "wb auto %.4g,1,%.4g (%s, %zu of %zu quads, %.3f off the %s locus)", b.gains[0],
                    b.gains[2], b.method, b.used, all.quads.size() + all.clipped, b.distance,
                    locus.camera ? "camera's" : "generic");
      what += text;
    }
    if (d_.auto_exposure) {
      const exposure_estimate e = estimate_exposure(all, gains);
      for (double& g : gains) g *= e.gain;
      std::snprintf(text, sizeof text, "%sexposure auto %+.2f EV (99.5th percentile %.3f)",
                    what.empty() ? "" : ", ", std::log2(e.gain), e.percentile);
      what += text;
    }
    auto steps = [](double g) {
      return int(std::fmin(std::fmax(std::nearbyint(g * gain_one), 1), 64 * gain_one));
    };
    l.gain = {steps(gains[0]), steps(gains[1]), steps(gains[1]), steps(gains[2])};
    stats_text_ = what;
    stats_ms_.push_back(t.ms());
  }

  template <typename In>
  void levels_pass() {
    sensor_levels l = levels_;
    if (d_.auto_wb || d_.auto_exposure) estimate<In>(l);
    const int input_max = sizeof(In) == 2 ? 65535 : 255;
    level_tables tables(l, r_.code, input_max, 65535, d_.io.input);
    std::string clip = "";
    if (d_.highlights == highlights_mode::clip) {
      const int white = tables.clip_to_shared_white(l.white);
      if (white < 65535) clip = ", highlights clipped at " + std::to_string(white);
    }
    std::optional<highlight_levels> highlights;
    if (d_.highlights == highlights_mode::reconstruct) {
      highlights = highlight_levels_of(tables, l);
      clip = ", highlights reconstructed above " + std::to_string(*std::min_element(
                                                     highlights->clip.begin(), highlights->clip.end()));
    }
    const mosaic_view<In> m = view<In>();
    std::vector<correction_counts> counts(pairs_.size());
    std::vector<uint8_t> clipped_lines(highlights ? size_t(h_) : 0);
    pool_.run(int(pairs_.size()), [&](int i) {
      level_lines(tables, corrections_, m, mosaic_, pairs_[size_t(i)].first,
                  pairs_[size_t(i)].end, counts[size_t(i)], highlights ? &*highlights : nullptr,
                  clipped_lines);
    });
    if (highlights) reconstruct(*highlights, clipped_lines);
    counts_ = {};
    for (const correction_counts& c : counts) counts_.add(c);
    defect_ms_.push_back(counts_.defect_ms);
    shading_ms_.push_back(counts_.shading_ms);
    stages_[0].what = levels_text(l) + clip + " -> " + code_text(mosaic_.fourcc()) +
                      (corrections_notes_.empty() ? "" : "; " + corrections_notes_);
  }

  // Black, range and colour of each CFA place for the reconstruction: the
  // levelled value of 31/32 of its range (the statistics' clip), and the
  // brightest channel's levelled white for where everything clipped.
  highlight_levels highlight_levels_of(const level_tables& tables, const sensor_levels& l) const {
    const quad_levels q = place_levels(l, r_.code);
    highlight_levels h;
    int neutral = 0;
    for (int p = 0; p < 4; ++p) {
      const cfa_channel c = channel_at(r_.code, p & 1, p >> 1);
      const int range = q.range[size_t(p)];
      h.clip[size_t(p)] = tables.result(c, q.black[size_t(p)] + range - range / 32);
      h.colour[size_t(p)] = q.colour[size_t(p)];
      neutral = std::max(neutral, int(tables.result(c, l.white)));
    }
    h.neutral = uint16_t(neutral);
    return h;
  }

  // Every strip's reconstructed samples from the levelled mosaic as it
  // stands, then all of them put in place.
  void reconstruct(const highlight_levels& h, const std::vector<uint8_t>& clipped_lines) {
    stopwatch t;
    auto* samples = reinterpret_cast<uint16_t*>(mosaic_.line(0));
    const size_t pitch = mosaic_.pitch() / 2;
    std::vector<std::vector<highlight_change>> changes(lines_.size());
    pool_.run(int(lines_.size()), [&](int i) {
      reconstruct_highlights(samples, w_, h_, pitch, h, clipped_lines, lines_[size_t(i)].first,
                             lines_[size_t(i)].end, changes[size_t(i)]);
    });
    reconstructed_ = 0;
    for (const auto& part : changes) {
      for (const highlight_change& c : part) samples[c.at] = c.value;
      reconstructed_ += (long long)part.size();
    }
    highlight_ms_.push_back(t.ms());
  }

  void run_space() {
    const bool bytes = space_mosaic_.format().bytes_per_sample == 1;
    on_strips(lines_, [&](const strip& s) {
      for (int y = s.first; y < s.end; ++y) {
        const auto* in = reinterpret_cast<const uint16_t*>(mosaic_.line(y));
        uint8_t* out = space_mosaic_.line(y);
        for (int x = 0; x < w_; ++x) {
          const uint16_t v = space_table_[in[x]];
          if (bytes) out[x] = uint8_t(v);
          else std::memcpy(out + 2 * x, &v, 2);
        }
      }
    });
  }

  void run_demosaic() {
    // The matrix and edge demosaics on the colour stage's road: no matrix there.
    color_transform_params none = params_;
    none.apply_matrix = 0;
    const color_transform_params& p = plan_.colour_stage ? none : params_;
    on_strips(pairs_, [&](const strip& s) {
      // The gradient and edge demosaics honour the flag; the matrix
      // demosaic writes top-down whatever the flags say.
      image_buffer out = demosaiced_.strip(s.first, s.end, TAVRIX_IMAGE_FLAG_TOP_DOWN);
      const image_buffer in = demosaic_input().strip(s.first, s.end, continuation_flags(s, h_));
      if (gradient_) gradient_(&out, &in, &gradient_params_);
      else if (edge_) edge_(&out, &in, &p);
      else matrix_(&out, &in, &p);
    });
  }

  void run_colour() {
    const bool bytes = demosaiced_.format().bytes_per_sample == 1;
    const bool planar = coloured_.fourcc() == code("YUGp");
    on_strips(lines_, [&](const strip& s) {
      for (int y = s.first; y < s.end; ++y) {
        auto plane = [&](int k) { return reinterpret_cast<uint16_t*>(coloured_.line(y, k)); };
        colour_line(demosaiced_.line(y), bytes, w_, to_linear_, camera_matrix_,
                    planar ? nullptr : plane(0), planar ? plane(0) : nullptr,
                    planar ? plane(1) : nullptr, planar ? plane(2) : nullptr);
      }
    });
  }

  void run_sharpen() {
    on_strips(lines_, [&](const strip& s) {
      image_buffer out = refined_.strip(s.first, s.end, 0);
      const image_buffer in = luma_chroma().strip(s.first, s.end, continuation_flags(s, h_));
      sharpen_(&out, &in, d_.sharpness, d_.denoise);
    });
  }

  void run_to_rgb() {
    on_strips(lines_, [&](const strip& s) {
      image_buffer out = linear_rgb_.strip(s.first, s.end, TAVRIX_IMAGE_FLAG_TOP_DOWN);
      const image_buffer in = refined_.strip(s.first, s.end, 0);
      to_rgb_(&out, &in);
    });
  }

  // The pixels' values and their histogram (while the lines are in cache),
  // the curve's defaults from it, then the module's monochrome tone mapping
  // of a copy of the values.
  void run_tonemap() {
    host_image& rgb_image = rgb();
    std::vector<value_histogram> parts(lines_.size(), value_histogram(65536, 0));
    pool_.run(int(lines_.size()), [&](int i) {
      for (int y = lines_[size_t(i)].first; y < lines_[size_t(i)].end; ++y) {
        auto* v = reinterpret_cast<uint16_t*>(value_.line(y));
        value_line(reinterpret_cast<const uint16_t*>(rgb_image.line(y)), v, w_, parts[size_t(i)]);
        std::memcpy(toned_.line(y), v, size_t(w_) * 2);
      }
    });
    value_histogram all(65536, 0);
    for (const value_histogram& p : parts)
      for (size_t k = 0; k < all.size(); ++k) all[k] += p[k];
    const tone_statistics s = tone_defaults(all);
    tone_.global_level = d_.tone_level.value_or(s.level);
    tone_.output_gain = d_.tone_gain.value_or(s.gain);
    tone_strips_->before_strips();
    pool_.run(int(tone_strips_->strips().size()), [&](int i) { tone_strips_->run_strip(i); });
    char what[200];
    std::snprintf(what, sizeof what,
                  "max(R,G,B) as Y16: log-average %.4f, 99.5th percentile %.4f; level %.4g gain "
                  "%.4g contrast %g intensity %g",
                  s.log_average, s.white, double(tone_.global_level), double(tone_.output_gain),
                  double(tone_.contrast), double(tone_.intensity));
    stages_[tone_stage()].what = what;
  }

  size_t tone_stage() const { return stages_.size() - 2; }

  // In place: the picture file's samples take the start of each line of
  // the linear picture, so that no second frame is needed; every run
  // demosaics again before it encodes. Tone-mapped lines are scaled into
  // "RGB6" of encoded values first, then put in file order.
  void run_encode() {
    host_image& rgb_image = rgb();
    const bool deep = d_.out_bits == 16;
    on_strips(lines_, [&](const strip& s) {
      std::vector<uint16_t> scaled(d_.tonemap ? size_t(w_) * 4 : 0);
      for (int y = s.first; y < s.end; ++y) {
        const auto* in = reinterpret_cast<const uint16_t*>(rgb_image.line(y));
        if (d_.tonemap) {
          ratio_line(in, reinterpret_cast<const uint16_t*>(value_.line(y)),
                     reinterpret_cast<const uint16_t*>(toned_.line(y)),
                     reinterpret_cast<uint8_t*>(scaled.data()), w_, true, encoding_);
          encode_line(scaled.data(), rgb_image.line(y), w_, deep, identity_);
        } else {
          encode_line(in, rgb_image.line(y), w_, deep, encoding_);
        }
      }
    });
  }

  const develop_settings& d_;
  const develop_input& r_;
  const int w_, h_;
  const color_transform_params params_;
  const std::array<float, 9> camera_matrix_;
  const sensor_levels levels_;
  const raw_corrections& corrections_;
  const std::string corrections_notes_;
  const demosaic_plan plan_;
  host_image mosaic_, space_mosaic_, demosaiced_, coloured_, refined_, linear_rgb_, value_, toned_;
  const std::vector<uint16_t> encoding_, identity_;
  std::vector<uint16_t> space_table_;
  std::vector<float> to_linear_;
  demosaic_params gradient_params_{};
  worker_pool pool_;
  const std::vector<strip> pairs_, lines_;
  transform_by_matrix_fn matrix_ = nullptr;
  transform_by_gradient_fn gradient_ = nullptr;
  transform_by_edge_fn edge_ = nullptr;
  tonemapping_fn tone_filter_ = nullptr;
  sharpness_denoise_fn sharpen_ = nullptr;
  image_transform_fn to_rgb_ = nullptr;
  tonemapping_params tone_{};
  std::unique_ptr<tonemap_strips> tone_strips_;
  std::vector<stage> stages_;
  std::string stats_text_;
  std::vector<double> stats_ms_, defect_ms_, shading_ms_, highlight_ms_;
  long long reconstructed_ = 0;
  correction_counts counts_;
};

std::string report_text(const develop_settings& d, const develop_input& r,
                        const std::vector<stage>& stages) {
  std::string text;
  char line[512];
  std::snprintf(line, sizeof line, "develop %s -> %s  %s  threads %d  runs %d\n", d.io.input.c_str(),
                d.io.output.c_str(), size_text(r.width, r.height).c_str(), d.run.threads,
                d.run.repeat);
  text += line;
  for (const stage& s : stages) {
    std::snprintf(line, sizeof line, "  %-9s %10.3f ms  ", s.name.c_str(), median_ms(s.ms));
    text += line + s.what + "\n";
  }
  return text;
}

}  // namespace

// ---- the whole sequence ----

struct developed_run {
  develop_settings settings;
  develop_input input;
  raw_corrections corrections;
  std::unique_ptr<develop_pipeline> pipeline;
  std::vector<stage> report;
  picture_lines picture() const { return pipeline->picture(); }
  std::string report_text() const { return tool::report_text(settings, input, report); }
};

void developed_run_deleter::operator()(developed_run* r) const { delete r; }

developed run_develop(const command_line& args, std::optional<mosaic_input> given) {
  developed run(new developed_run);
  run->settings = develop_settings_of(args);
  const develop_settings& d = run->settings;
  const host_setup host = load_host(args);

  stopwatch read_time;
  run->input = read_develop_input(args, d, std::move(given));
  const develop_input& in = run->input;
  run->report.push_back({"read",
                         (in.camera ? "camera raw (LibRaw) " + in.in.camera->camera + ", " : std::string()) +
                             size_text(in.width, in.height) + " " + code_text(in.code) + " (" +
                             bayer_layout(in.code) + crop_layout_note(args) + ")",
                         nullptr,
                         {read_time.ms()}});

  const sensor_levels levels = develop_levels(in, d.exposure);
  std::string notes;
  run->corrections = develop_corrections(args, d, in, levels, notes);
  color_transform_params params = colour_params(args);
  // The camera's matrix in floats, or the one of --matrix (steps of 1/64).
  std::array<float, 9> camera_matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (!args.has("--matrix") && in.camera) {
    params = camera_matrix_params(in.in.camera->camera_to_srgb);
    camera_matrix = camera_matrix_floats(in.in.camera->camera_to_srgb);
  } else if (args.has("--matrix")) {
    for (size_t i = 0; i < 9; ++i) camera_matrix[i] = float(params.matrix[i]) / 64.0f;
  }
  run->pipeline = std::make_unique<develop_pipeline>(d, in, levels, run->corrections, notes, params,
                                                     camera_matrix, host);
  for (int k = 0; k < d.run.repeat; ++k)
    for (stage& s : run->pipeline->stages()) {
      stopwatch t;
      s.run();
      s.ms.push_back(t.ms());
    }
  for (const stage& s : run->pipeline->stages()) {
    run->report.push_back(s);
    if (s.name == "levels")
      for (const stage& detail : run->pipeline->level_details()) run->report.push_back(detail);
  }
  return run;
}

picture_lines developed_picture(const developed& run) { return run->picture(); }
std::string developed_report(const developed& run) { return run->report_text(); }

namespace {

int develop(const command_line& args) {
  const developed run = run_develop(args, std::nullopt);
  stopwatch write_time;
  write_options written = run->settings.io.written;
  written.encoding = write_options::encoding::display;  // sRGB-encoded
  written.threads = run->settings.run.threads;
  write_picture(run->settings.io.output, run->picture(), written);
  run->report.push_back({"write", run->settings.io.output, nullptr, {write_time.ms()}});
  std::fputs(run->report_text().c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

// --wb of develop also takes auto.
std::vector<option_def> with_auto_wb(std::vector<option_def> options) {
  for (option_def& o : options)
    if (std::string(o.name) == "--wb") {
      o.value_name = "R,G,B|auto";
      o.help = "white-balance gains, steps of 1/4096 up to 64 (default\n"
               "1,1,1, or a raw file's as-shot balance); auto: estimated\n"
               "from the mosaic (grey points refined from grey edge and\n"
               "white patch, else grey edge, kept to the camera's locus of\n"
               "plausible lights; daylight for a scene of one colour)";
    }
  return options;
}

}  // namespace

subcommand develop_command() {
  return {"develop", "[options] INPUT OUTPUT",
          "camera raw file or mosaic to a finished sRGB picture",
          "Develops a camera raw file (DNG, CR2, NEF, ARW, ... read through LibRaw:\n"
          "the unprocessed mosaic, its black and white levels, as-shot white\n"
          "balance, colour matrix and, of a DNG, its bad-pixel lists and gain\n"
          "maps) or a Bayer mosaic (PNG, PGM, raw, packed RAW10/12) into an sRGB\n"
          "picture: the raw corrections (defect pixels, lens shading) and sensor\n"
          "levels and white balance to 16-bit full scale, clipped to the white\n"
          "all channels share, the demosaic with the camera-to-sRGB matrix,\n"
          "optional sharpness and denoise (through YUGp\n"
          "and back), optional tone mapping, and the sRGB encoding to 8 or 16\n"
          "bits (PNG, TIFF or PPM).\n"
          "\n"
          "--wb auto estimates the balance from the mosaic's brightest near-neutral\n"
          "quads (grey points, refined from its edges' colour, grey edge: the\n"
          "p = 6 norm of its gradients, and from its brightest quads, white\n"
          "patch), kept to a band around the locus of plausible lights\n"
          "(2500-10000 K, Planckian and daylight), else the grey edge's, else\n"
          "grey-world's nearest point on that locus, in the camera's colours:\n"
          "those of a raw file's colour matrices (a DNG's ColorMatrix1/2 under\n"
          "their calibration lights), else of a generic camera whose daylight\n"
          "balance is 2.1,1,1.6.\n"
          "Where even the grey edge lies far off every plausible light (a scene\n"
          "of one colour, nothing neutral) the balance is daylight's.\n"
          "--exposure auto puts the 99.5th percentile of the brightest balanced\n"
          "channel at full scale. Both come from statistics of about 256 evenly\n"
          "spaced line pairs, gathered in the levels stage, and are reported\n"
          "there.\n"
          "\n"
          "--demosaic best (the default) is the gradient demosaic, the camera\n"
          "matrix in floats; matrix is the matrix demosaic, the matrix in steps\n"
          "of 1/64 (each row keeping its sum so that grey stays grey); edge is\n"
          "the 8-bit edge demosaic. Each interpolates in a perceptual space by\n"
          "default (--demosaic-space: square roots, the gradient demosaic its own\n"
          "curve of fourth roots close to sRGB), the camera matrix applied\n"
          "in linear light after it: on linear sensor data every method scores\n"
          "2-5 dB higher there.\n"
          "\n"
          "--tonemap tone-maps each pixel's value max(R,G,B) with the module's\n"
          "monochrome tone mapping and scales its three colours by the one ratio,\n"
          "so that hue and saturation stay; the level and gain come from the\n"
          "picture (its log-average value brightens by at most 1.25 and its\n"
          "99.5th percentile reaches white where that allows).\n"
          "\n"
          "Prints one line per stage with its time (the median of --repeat runs\n"
          "for the stages between reading and writing); the statistics and\n"
          "corrections are parts of the levels stage.",
          with_common(with_auto_wb(with_sensor_levels({{"--bits", "N", "8 or 16 bits per output sample (default 8)"},
                                          ranged("--exposure", "EV|auto", "multiply the gains by 2^EV, or auto: estimate\n"
                                                 "(default 0)", develop_exposure),
                                          {"--defects", "MODE", "file: a DNG's bad-pixel lists (default); auto: also\n"
                                                                "replace isolated outliers among same-colour neighbours;\n"
                                                                "none"},
                                          {"--shading", "FILE|none", "flat-field frame of the same mosaic to correct lens\n"
                                                                     "shading with (default: a DNG's gain maps)"},
                                          {"--highlights", "MODE", "clip: to the white all channels share, so that\n"
                                                                   "clipped highlights stay neutral (default);\n"
                                                                   "reconstruct: clipped samples from the colours\n"
                                                                   "around them by their local ratios, neutral where\n"
                                                                   "all clip; none"},
                                          matrix_option,
                                          {"--tonemap", nullptr, "tone-map the picture, keeping its colours"},
                                          ranged("--intensity", "V", "tone mapping brightness (default 0)", tone_intensity),
                                          ranged("--tone-contrast", "V", "tone mapping exponent (default 1)", tone_contrast),
                                          ranged("--tone-level", "V", "tone mapping adaptation level in units of full\n"
                                                 "scale (default from the picture)", develop_tone_level),
                                          ranged("--tone-gain", "V", "tone mapping output gain (default from the\n"
                                                 "picture)", tone_output_gain),
                                          ranged("--sharpness", "N", "sharpening level (default 0)", sharpen_sharpness),
                                          ranged("--denoise", "N", "denoise level (default 0)", sharpen_denoise),
                                          {"--demosaic", "M", "best, matrix or edge (default best)"},
                                          {"--demosaic-space", "S", "auto, linear or perceptual (default auto:\n"
                                                                    "perceptual)"},
                                          bayer_option})),
                      true),
          develop};
}

command_line develop_command_line(const std::vector<std::string>& args) {
  const subcommand c = develop_command();
  return command_line(c.name, c.options, args);
}

}  // namespace tavrix::tool
