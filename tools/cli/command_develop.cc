// SPDX-License-Identifier: MIT
// tavrix-filter develop: a camera's raw mosaic to a finished sRGB picture:
// sensor levels and white balance, optional tone mapping, the demosaic (the
// gradient demosaic by default, or the matrix or edge demosaic) in its
// working space with the camera's colour matrix, optional sharpness and
// denoise, and the sRGB encoding.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "camera/develop_stages.h"
#include "camera/sensor_levels.h"
#include "cli/command_support.h"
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
    std::snprintf(v, sizeof v, "%s%.4g", i == 0 ? "" : i % 3 ? "," : ";", double(m[size_t(i)]));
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

struct develop_settings {
  io_paths io;
  run_settings run;
  std::optional<raw_layout> raw;
  int out_bits = 8;
  float exposure = 0;
  bool tonemap = false;
  tonemapping_params tone{};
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
  d.exposure = args.real_number("--exposure", 0);
  d.tonemap = args.has("--tonemap");
  d.tone.intensity = args.real_number("--intensity", 0);
  d.tone.contrast = args.real_number("--tone-contrast", 0.5f);
  d.tone.output_gain = args.real_number("--tone-gain", 2);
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

develop_input read_develop_input(const command_line& args, const develop_settings& d) {
  develop_input r{read_mosaic_input(args, d.io, d.raw)};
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
  uint32_t mosaic_code;     // what the demosaic reads
  uint32_t demosaic_code;   // what it writes
  bool colour_stage;        // linear light and matrix by the program
  bool space_table;         // the levelled mosaic mapped into the working space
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

// The images between the stages and the module's filters that fill them:
// levels (16-bit mosaic), optional tone mapping in place, the mosaic in
// the working space (matrix and edge demosaics), the demosaic, the colour
// stage (matrix and edge demosaics in the perceptual space, and the edge
// demosaic), optional sharpness and denoise through YUGp and back to RGB6,
// and the encoding to the output's depth.
class develop_pipeline {
 public:
  develop_pipeline(const develop_settings& d, const develop_input& r, const sensor_levels& levels,
                   const level_tables& tables, const color_transform_params& params,
                   const std::array<float, 9>& camera_matrix, const host_setup& host)
      : d_(d), r_(r), w_(r.width), h_(r.height), params_(params), camera_matrix_(camera_matrix),
        tables_(tables), plan_(demosaic_plan_of(d, r.code)),
        levelled_(bayer_code_with_depth(r.code, 2), w_, h_),
        mosaic_(plan_.space_table ? host_image(plan_.mosaic_code, w_, h_) : host_image()),
        demosaiced_(plan_.demosaic_code, w_, h_),
        coloured_(plan_.colour_stage ? host_image(d.refine() ? code("YUGp") : code("RGB6"), w_, h_)
                                     : host_image()),
        refined_(d.refine() ? host_image(code("YUGp"), w_, h_) : host_image()),
        linear_rgb_(d.refine() ? host_image(code("RGB6"), w_, h_) : host_image()),
        picture_(d.out_bits == 16 ? code("RGB6") : code("RGB3"), w_, h_),
        encoding_(encode_table(d.out_bits == 16 ? 65535 : 255, d.tonemap)),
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
    if (d.tonemap)
      tone_strips_ = std::make_unique<tonemap_strips>(levelled_, tone_filter_, d.tone, d.run.threads);
    plan_stages(levels);
  }

  std::vector<stage>& stages() { return stages_; }
  const host_image& picture() const { return picture_; }

 private:
  host_image& rgb() {
    if (d_.refine()) return linear_rgb_;
    return plan_.colour_stage ? coloured_ : demosaiced_;
  }
  // The YUGp picture the sharpness stage reads.
  host_image& luma_chroma() { return plan_.colour_stage ? coloured_ : demosaiced_; }
  host_image& demosaic_input() { return plan_.space_table ? mosaic_ : levelled_; }
  const host_image& demosaic_input() const { return plan_.space_table ? mosaic_ : levelled_; }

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
          m.in_place_filter(tonemapping_family, levelled_.type(), host.features));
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

  void plan_stages(const sensor_levels& levels) {
    stages_.push_back({"levels", levels_text(levels) + " -> " + code_text(levelled_.fourcc()),
                       [this] { run_levels(); }, {}});
    if (d_.tonemap) {
      char what[96];
      std::snprintf(what, sizeof what, "intensity %g contrast %g gain %g",
                    double(d_.tone.intensity), double(d_.tone.contrast), double(d_.tone.output_gain));
      stages_.push_back({"tonemap", what, [this] { run_tonemap(); }, {}});
    }
    if (plan_.space_table)
      stages_.push_back({"space", std::string(d_.space == demosaic_space::perceptual
                                                  ? "square root"
                                                  : "linear") +
                                      " " + code_text(levelled_.fourcc()) + " -> " +
                                      code_text(mosaic_.fourcc()),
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
    stages_.push_back({"encode",
                       std::string(d_.tonemap ? "tone-mapped" : "sRGB") + " " +
                           (d_.out_bits == 16 ? "16" : "8") + "-bit",
                       [this] { run_encode(); }, {}});
  }

  void run_levels() {
    on_strips(pairs_, [&](const strip& s) {
      map_mosaic_lines(tables_, r_.in.image, levelled_, s.first, s.end);
    });
  }

  void run_space() {
    const bool bytes = mosaic_.format().bytes_per_sample == 1;
    on_strips(lines_, [&](const strip& s) {
      for (int y = s.first; y < s.end; ++y) {
        const auto* in = reinterpret_cast<const uint16_t*>(levelled_.line(y));
        uint8_t* out = mosaic_.line(y);
        for (int x = 0; x < w_; ++x) {
          const uint16_t v = space_table_[in[x]];
          if (bytes) out[x] = uint8_t(v);
          else std::memcpy(out + 2 * x, &v, 2);
        }
      }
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

  void run_tonemap() {
    tone_strips_->before_strips();
    pool_.run(int(tone_strips_->strips().size()), [&](int i) { tone_strips_->run_strip(i); });
  }

  void run_demosaic() {
    // Matrix and edge demosaics in the colour stage's road: no matrix there.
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

  void run_encode() {
    host_image& rgb_image = rgb();
    on_strips(lines_, [&](const strip& s) {
      for (int y = s.first; y < s.end; ++y)
        encode_line(reinterpret_cast<const uint16_t*>(rgb_image.line(y)), picture_.line(y), w_,
                    d_.out_bits == 16, encoding_);
    });
  }

  const develop_settings& d_;
  const develop_input& r_;
  const int w_, h_;
  const color_transform_params params_;
  const std::array<float, 9> camera_matrix_;
  const level_tables& tables_;
  const demosaic_plan plan_;
  host_image levelled_, mosaic_, demosaiced_, coloured_, refined_, linear_rgb_, picture_;
  const std::vector<uint16_t> encoding_;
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
  std::unique_ptr<tonemap_strips> tone_strips_;
  std::vector<stage> stages_;
};

void print_report(const develop_settings& d, const develop_input& r,
                  const std::vector<stage>& stages) {
  std::printf("develop %s -> %s  %s  threads %d  runs %d\n", d.io.input.c_str(),
              d.io.output.c_str(), size_text(r.width, r.height).c_str(), d.run.threads,
              d.run.repeat);
  for (const stage& s : stages)
    std::printf("  %-9s %10.3f ms  %s\n", s.name.c_str(), median_ms(s.ms), s.what.c_str());
  std::fflush(stdout);
}

int develop(const command_line& args) {
  const develop_settings d = develop_settings_of(args);
  const host_setup host = load_host(args);
  std::vector<stage> report;

  stopwatch read_time;
  const develop_input in = read_develop_input(args, d);
  report.push_back({"read",
                    (in.camera ? "camera raw (LibRaw) " + in.in.camera->camera + ", " : std::string()) +
                        size_text(in.width, in.height) + " " + code_text(in.code),
                    nullptr,
                    {read_time.ms()}});

  const sensor_levels levels = develop_levels(in, d.exposure);
  const level_tables tables(levels, in.code, in.in.image.bytes_per_sample == 2 ? 65535 : 255, 65535,
                            d.io.input);
  color_transform_params params = colour_params(args);
  // The camera's matrix in floats, or the one of --matrix (steps of 1/64).
  std::array<float, 9> camera_matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (!args.has("--matrix") && in.camera) {
    params = camera_matrix_params(in.in.camera->camera_to_srgb);
    camera_matrix = camera_matrix_floats(in.in.camera->camera_to_srgb);
  } else if (args.has("--matrix")) {
    for (size_t i = 0; i < 9; ++i) camera_matrix[i] = float(params.matrix[i]) / 64.0f;
  }
  develop_pipeline pipeline(d, in, levels, tables, params, camera_matrix, host);
  for (int run = 0; run < d.run.repeat; ++run)
    for (stage& s : pipeline.stages()) {
      stopwatch t;
      s.run();
      s.ms.push_back(t.ms());
    }
  report.insert(report.end(), pipeline.stages().begin(), pipeline.stages().end());

  stopwatch write_time;
  write_options written = d.io.written;
  written.encoding = write_options::encoding::display;  // sRGB-encoded or tone-mapped
  write_image(d.io.output, pipeline.picture(), written);
  report.push_back({"write", d.io.output, nullptr, {write_time.ms()}});

  print_report(d, in, report);
  return 0;
}

}  // namespace

subcommand develop_command() {
  return {"develop", "[options] INPUT OUTPUT",
          "camera raw file or mosaic to a finished sRGB picture",
          "Develops a camera raw file (DNG, CR2, NEF, ARW, ... read through LibRaw:\n"
          "the unprocessed mosaic, its black and white levels, as-shot white\n"
          "balance and colour matrix) or a Bayer mosaic (PNG, PGM, raw, packed\n"
          "RAW10/12) into an sRGB picture: sensor levels and white balance to\n"
          "16-bit full scale, optional tone mapping of the mosaic, the demosaic\n"
          "(--demosaic best: the gradient demosaic, with the camera-to-sRGB\n"
          "matrix in floats; matrix: the matrix demosaic, the matrix in steps\n"
          "of 1/64 with each row keeping its sum so that grey stays grey;\n"
          "edge: the 8-bit edge demosaic), each in the perceptual space of\n"
          "square roots by default (the camera matrix in linear light after\n"
          "it), optional sharpness and denoise (through YUGp and back), and the sRGB\n"
          "encoding to 8 or 16 bits (PNG, TIFF or PPM; a tone-mapped picture is\n"
          "display-ready and only scaled). Prints one line per stage\n"
          "with its time (the median of --repeat runs for the stages between\n"
          "reading and writing).",
          with_common(with_sensor_levels({{"--bits", "N", "8 or 16 bits per output sample (default 8)"},
                                          ranged("--exposure", "EV", "multiply the gains by 2^EV (default 0)", develop_exposure),
                                          matrix_option,
                                          {"--tonemap", nullptr, "tone-map the mosaic before demosaicing"},
                                          ranged("--intensity", "V", "tone mapping brightness (default 0)", tone_intensity),
                                          ranged("--tone-contrast", "V", "tone mapping exponent (default 0.5)", tone_contrast),
                                          ranged("--tone-gain", "V", "tone mapping output gain (default 2)", tone_output_gain),
                                          ranged("--sharpness", "N", "sharpening level (default 0)", sharpen_sharpness),
                                          ranged("--denoise", "N", "denoise level (default 0)", sharpen_denoise),
                                          {"--demosaic", "M", "best, matrix or edge (default best)"},
                                          {"--demosaic-space", "S", "auto, linear or perceptual (default auto: perceptual)"},
                                          bayer_option}),
                      true),
          develop};
}

}  // namespace tavrix::tool
