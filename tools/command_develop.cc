// SPDX-License-Identifier: MIT
// tavrix-filter develop: a camera's raw mosaic to a finished sRGB picture:
// sensor levels and white balance, the matrix demosaic with the camera's
// colour matrix folded in, optional tone mapping, sharpness and denoise,
// and the sRGB encoding.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "command_support.h"
#include "raw_files.h"
#include "sensor_levels.h"
#include "srgb.h"
#include "tonemap_strips.h"
#include "tool_error.h"

namespace tavrix::tool {
namespace {

// The camera-to-sRGB matrix in the filter's steps of 1/64. Each element is
// rounded to nearest; the diagonal element then takes what keeps the row's
// sum at its own sum rounded (64 for LibRaw's matrices, whose rows sum to
// 1), so that a white-balanced grey stays grey.
color_transform_params camera_matrix_params(const std::array<float, 9>& m) {
  // The result replaces any other colour settings as a whole, so a field that develop needs with a
  // camera file has to be set here.
  color_transform_params p{};
  p.saturation = 1;
  p.apply_matrix = 1;
  for (int r = 0; r < 3; ++r) {
    double sum = 0;
    int off_diagonal = 0;
    for (int j = 0; j < 3; ++j) {
      sum += m[size_t(3 * r + j)];
      if (j == r) continue;
      // The clamp comes before the cast because a double outside the range of int has no defined
      // conversion. It also keeps the value within the int16_t that stores it.
      const int v = int(std::fmin(std::fmax(std::nearbyint(m[size_t(3 * r + j)] * 64.0), -32768), 32767));
      p.matrix[3 * r + j] = int16_t(v);
      off_diagonal += v;
    }
    // For a row 1.6, -0.45, -0.15 the others round to -29 and -10 and the sum to 64, so the
    // diagonal becomes 64 + 39 = 103. Rounding 1.6 x 64 = 102.4 by itself would give 102 and a row
    // sum of 63, which tints grey.
    const double diagonal = std::nearbyint(sum * 64.0) - off_diagonal;
    // Index 4 * r walks the diagonal 0, 4, 8. If the clamp takes effect, the row no longer keeps
    // its sum.
    p.matrix[4 * r] = int16_t(std::fmin(std::fmax(diagonal, -32768), 32767));
  }
  return p;
}

std::string matrix_text(const color_transform_params& p) {
  if (!p.apply_matrix) return "none";
  std::string s;
  for (int i = 0; i < 9; ++i) {
    char v[16];
    // Commas separate the columns and semicolons the rows. Dividing by 64 shows the coefficient
    // the filter really uses, so a stored 103 prints as 1.609.
    std::snprintf(v, sizeof v, "%s%.4g", i == 0 ? "" : i % 3 ? "," : ";", p.matrix[i] / 64.0);
    s += v;
  }
  return s;
}

// Gains are integers in units of gain_one, so they are divided back for display. Entry 2 of the
// four gains is not printed, while the black levels are shown in full.
std::string levels_text(const sensor_levels& l) {
  char s[160];
  std::snprintf(s, sizeof s, "black %d,%d,%d,%d white %d wb %.4g,%.4g,%.4g", l.black[0],
                l.black[1], l.black[2], l.black[3], l.white, l.gain[0] / double(gain_one),
                l.gain[1] / double(gain_one), l.gain[3] / double(gain_one));
  return s;
}

// ---- stages ----

struct stage {
  std::string name, what;
  // One entry per repeat for the stages inside the loop and a single one for read and write; the
  // report prints the median.
  std::vector<double> ms;
};

// Runs from construction and is never stopped, so ms() can be read more than once. The steady
// clock keeps a change of the system time out of the measurements.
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

// Linear 16-bit light to sRGB-encoded samples of `full` (255 or 65535),
// each entry rounded to nearest from the double-precision curve. Tone-mapped
// samples are display values already (the tone curve takes the place of
// the sRGB curve): they are only scaled to `full`.
std::vector<uint16_t> encode_table(int full, bool tone_mapped) {
  // One entry for each possible uint16_t, so encode_line can index with a sample directly and
  // needs no range check.
  std::vector<uint16_t> t(65536);
  for (size_t v = 0; v < t.size(); ++v) {
    const double x = double(v) / 65535.0;
    // With tone mapping and a full scale of 255, sample 32768 gives 127.502; adding 0.5 and taking
    // the floor stores 128.
    t[v] = uint16_t(std::floor((tone_mapped ? x : linear_to_srgb(x)) * full + 0.5));
  }
  return t;
}

// One line of "RGB6" (blue, green, red, 65535) through the table into
// "RGB3" (blue, green, red bytes) or "RGB6".
void encode_line(const uint16_t* in, uint8_t* out, int width, bool deep,
                 const std::vector<uint16_t>& table) {
  // The table has to match the depth: built for 65535 here and for 255 in the byte branch, where
  // the cast to uint8_t then loses nothing.
  if (deep) {
    auto* o = reinterpret_cast<uint16_t*>(out);
    for (int x = 0; x < 4 * width; x += 4) {
      o[x] = table[in[x]];
      o[x + 1] = table[in[x + 1]];
      o[x + 2] = table[in[x + 2]];
      // The fourth sample is written as a constant, so the one in the input is never read and does
      // not pass through the curve.
      o[x + 3] = 65535;
    }
  } else {
    // Input pixels are four samples apart and output pixels three bytes, so the fourth sample is
    // dropped.
    for (int x = 0; x < width; ++x) {
      out[3 * x] = uint8_t(table[in[4 * x]]);
      out[3 * x + 1] = uint8_t(table[in[4 * x + 1]]);
      out[3 * x + 2] = uint8_t(table[in[4 * x + 2]]);
    }
  }
}

// A camera raw frame of odd size loses its last column or line: the
// matrix demosaic works on whole 2 x 2 repeats.
void crop_to_even(raster& r) {
  // Clearing the lowest bit rounds down to even: 4001 becomes 4000 and 4000 stays.
  const int w = r.width & ~1, h = r.height & ~1;
  if (w == r.width && h == r.height) return;
  // The factor 2 is the bytes per sample, so the frame must hold 16-bit samples in lines without
  // padding.
  std::vector<uint8_t> cropped(size_t(w) * size_t(h) * 2);
  // Source lines are still the old width apart while the copies are packed at the new one, so
  // r.width may change only after this loop.
  for (int y = 0; y < h; ++y)
    std::memcpy(cropped.data() + size_t(y) * size_t(w) * 2,
                r.samples.data() + size_t(y) * size_t(r.width) * 2, size_t(w) * 2);
  r.samples = std::move(cropped);
  r.width = w;
  r.height = h;
}

// Checks the options before loading the module or reading the input. Tables, images and filter
// pointers are then prepared once, and the repeat loop runs just the processing stages over them;
// reading and writing happen once, outside the loop.
int develop(const command_line& args) {
  const io_paths io = input_output(args);
  const run_settings run = run_settings_of(args);
  const auto raw = raw_layout_of(args);
  const int out_bits = args.whole_number("--bits", 8, 8, 16);
  // whole_number only enforces the range 8 to 16, so the depths between the two ends are refused
  // here.
  if (out_bits != 8 && out_bits != 16)
    throw usage_error("--bits: expected 8 or 16, got " + std::to_string(out_bits));
  if (output_kind(io.output) == file_kind::raw)
    throw usage_error(io.output + ": develop writes pictures (.png, .tif, .ppm)");
  const float exposure = args.real_number("--exposure", 0);
  // The option declares no range of its own, so real_number checks just that the value is finite
  // and the limits are applied here. Written as a negation, the test would also refuse a NaN.
  if (!(exposure >= -8 && exposure <= 8))
    throw usage_error("--exposure: expected -8..8 stops");
  const bool tonemap = args.has("--tonemap");
  tonemapping_params tone{};
  tone.intensity = args.real_number("--intensity", 0);
  tone.contrast = args.real_number("--tone-contrast", 0.5f);
  tone.output_gain = args.real_number("--tone-gain", 2);
  const int sharpness = args.whole_number("--sharpness", 0, 0, 14);
  const int denoise = args.whole_number("--denoise", 0, 0, 25);
  // Either setting switches on the whole detour: demosaic to YUGp, one filter call that takes both
  // levels, and the conversion back to RGB6.
  const bool refine = sharpness > 0 || denoise > 0;
  const host_setup host = load_host(args);

  std::vector<stage> stages;
  // For stages outside the repeat loop: the single time is its own median.
  auto once = [&](const std::string& name, const std::string& what, double ms) {
    stages.push_back({name, what, {ms}});
  };

  // Read.
  stopwatch read_time;
  mosaic_input in = read_mosaic_input(args, io, raw);
  const bool camera = in.camera.has_value();
  // Cropping at the right and bottom leaves the first pixel in place, so the Bayer pattern keeps
  // its phase. Mosaics that do not come from a camera file are not cropped; odd sizes are refused
  // below.
  if (camera) crop_to_even(in.image);
  const uint32_t in_code = mosaic_code(args, in.image, io.input);
  require_even_width(io.input, in.image);
  const int w = in.image.width, h = in.image.height;
  if (h % 2 || w < TAVRIX_MATRIX_MIN_WIDTH_16 || h < 4 ||
      (tonemap && w < TAVRIX_TONEMAPPING_MIN_WIDTH))
    throw tool_error(io.input + ": develop needs an even number of lines and at least " +
                     size_text(tonemap ? TAVRIX_TONEMAPPING_MIN_WIDTH : TAVRIX_MATRIX_MIN_WIDTH_16,
                               4) +
                     " pixels; this mosaic is " + size_text(w, h));
  once("read", (camera ? "camera raw (LibRaw) " + in.camera->camera + ", " : std::string()) +
                   size_text(w, h) + " " + code_text(in_code),
       read_time.ms());

  // Levels and white balance: the file's own, under the options.
  sensor_levels levels = in.levels;
  // A white level of 0 stands for not given; the largest value the image declares is used instead.
  if (!levels.white) levels.white = declared_maximum(in.image);
  // The same factor on all four gains changes brightness and leaves the white balance alone: at +1
  // stop a gain of 1.5 becomes 3. The cap is a gain of 64, and a channel that reaches it stops
  // growing with the others.
  for (int c = 0; c < 4; ++c)
    levels.gain[size_t(c)] = int(std::fmin(
        std::nearbyint(levels.gain[size_t(c)] * std::exp2(double(exposure))), 64 * gain_one));
  const level_tables tables(levels, in_code, in.image.bytes_per_sample == 2 ? 65535 : 255, 65535,
                            io.input);
  // The mosaic gets 16-bit samples even from an 8-bit input, so the stages after the levels have
  // one depth to handle.
  host_image mosaic(bayer_code_with_depth(in_code, 2), w, h);

  // Demosaic and what follows.
  color_transform_params params = colour_params(args);
  // A --matrix option wins over the camera's matrix. Without camera data the result of
  // colour_params stands.
  if (!args.has("--matrix") && camera) params = camera_matrix_params(in.camera->camera_to_srgb);
  // When refining, the demosaic writes YUGp directly, the format the sharpening filter reads,
  // which saves a conversion from RGB.
  const uint32_t demosaic_code = refine ? code("YUGp") : code("RGB6");
  host_image demosaiced(demosaic_code, w, h);
  host_image refined = refine ? host_image(code("YUGp"), w, h) : host_image();
  host_image linear_rgb = refine ? host_image(code("RGB6"), w, h) : host_image();
  // Names whichever image holds the final linear RGB6, so the encode stage is the same with and
  // without refinement. It is a reference, not a copy.
  host_image& rgb = refine ? linear_rgb : demosaiced;
  host_image picture(out_bits == 16 ? code("RGB6") : code("RGB3"), w, h);
  // Types are given destination first, then source. The cast is unchecked, so the function type
  // must be the one that belongs to the family asked for.
  const auto matrix = reinterpret_cast<transform_by_matrix_fn>(host.module->two_image_filter(
      matrix_family, demosaiced.type(), mosaic.type(), host.features));
  const auto tone_filter =
      tonemap ? reinterpret_cast<tonemapping_fn>(
                    host.module->in_place_filter(tonemapping_family, mosaic.type(), host.features))
              : nullptr;
  const auto sharpen = refine ? reinterpret_cast<sharpness_denoise_fn>(host.module->two_image_filter(
                                    sharpness_family, refined.type(), demosaiced.type(), host.features))
                              : nullptr;
  const auto to_rgb = refine ? reinterpret_cast<image_transform_fn>(host.module->two_image_filter(
                                   yuv_family, linear_rgb.type(), refined.type(), host.features))
                             : nullptr;
  const std::vector<uint16_t> encoding = encode_table(out_bits == 16 ? 65535 : 255, tonemap);
  std::unique_ptr<tonemap_strips> tone_strips =
      tonemap ? std::make_unique<tonemap_strips>(mosaic, tone_filter, tone, run.threads) : nullptr;

  worker_pool pool(run.threads);
  // The levels and demosaic stages share this plan because the mosaic repeats every two lines. The
  // stages on finished pixels use the second plan.
  const std::vector<strip> pairs = plan_strips(h, run.threads, 2, 4);
  const std::vector<strip> lines = plan_strips(h, run.threads, 1, 8);
  // Runs f on each strip through the pool and returns the elapsed time, not the sum over threads.
  // Each stage reads what the one before wrote, so pool.run must not return before its strips are
  // done.
  auto timed = [&](const std::vector<strip>& strips, const std::function<void(const strip&)>& f) {
    stopwatch t;
    pool.run(int(strips.size()), [&](int i) { f(strips[size_t(i)]); });
    return t.ms();
  };
  // The entries must stand in the order in which the loop below runs its stages, optional ones
  // under the same conditions. The loop finds them by counting, so a mismatch would file times
  // under the wrong name.
  std::vector<stage> work;
  work.push_back({"levels", levels_text(levels) + " -> " + code_text(mosaic.fourcc()), {}});
  if (tonemap) {
    char what[96];
    std::snprintf(what, sizeof what, "intensity %g contrast %g gain %g",
                  double(tone.intensity), double(tone.contrast), double(tone.output_gain));
    work.push_back({"tonemap", what, {}});
  }
  work.push_back({"demosaic", "matrix " + code_text(mosaic.fourcc()) + " -> " +
                                  code_text(demosaic_code) + ", colour matrix " + matrix_text(params),
                  {}});
  if (refine) {
    work.push_back({"sharpen", "sharpness " + std::to_string(sharpness) + " denoise " +
                                   std::to_string(denoise) + " YUGp",
                    {}});
    work.push_back({"yuv2rgb", "YUGp -> RGB6", {}});
  }
  work.push_back({"encode",
                  std::string(tonemap ? "tone-mapped" : "sRGB") + " " + (out_bits == 16 ? "16" : "8") +
                      "-bit",
                  {}});

  for (int r = 0; r < run.repeat; ++r) {
    size_t k = 0;
    // Each run refills the mosaic from the untouched input. Tone mapping works in place, so
    // without this a second run would tone-map its own result.
    work[k++].ms.push_back(timed(pairs, [&](const strip& s) {
      map_mosaic_lines(tables, in.image, mosaic, s.first, s.end);
    }));
    if (tonemap) {
      stopwatch t;
      // Has to come before the strips of each run; it lies inside the timed span, so its cost
      // counts towards the stage. Tone mapping follows its own strip plan, not the two above.
      tone_strips->before_strips();
      pool.run(int(tone_strips->strips().size()), [&](int i) { tone_strips->run_strip(i); });
      work[k++].ms.push_back(t.ms());
    }
    // Demosaicing draws on neighbouring lines, so the source strip carries flags derived from its
    // place in the picture, and the mosaic must be complete before this stage starts.
    work[k++].ms.push_back(timed(pairs, [&](const strip& s) {
      image_buffer d = demosaiced.strip(s.first, s.end, 0);
      const image_buffer b = mosaic.strip(s.first, s.end, continuation_flags(s, h));
      matrix(&d, &b, &params);
    }));
    if (refine) {
      // Sharpening also looks across lines, hence continuation flags on the source again. The
      // result goes to a separate image, so neighbouring strips still find unmodified input.
      work[k++].ms.push_back(timed(lines, [&](const strip& s) {
        image_buffer d = refined.strip(s.first, s.end, 0);
        const image_buffer b = demosaiced.strip(s.first, s.end, continuation_flags(s, h));
        sharpen(&d, &b, sharpness, denoise);
      }));
      work[k++].ms.push_back(timed(lines, [&](const strip& s) {
        // The destination is marked top-down; the encode stage relies on line y of this image
        // being line y of the picture.
        image_buffer d = linear_rgb.strip(s.first, s.end, TAVRIX_IMAGE_FLAG_TOP_DOWN);
        const image_buffer b = refined.strip(s.first, s.end, 0);
        to_rgb(&d, &b);
      }));
    }
    work[k++].ms.push_back(timed(lines, [&](const strip& s) {
      for (int y = s.first; y < s.end; ++y)
        encode_line(reinterpret_cast<const uint16_t*>(rgb.line(y)), picture.line(y), w,
                    out_bits == 16, encoding);
    }));
  }
  // Read is already in the list and write is added afterwards, so the report follows the order of
  // processing.
  stages.insert(stages.end(), work.begin(), work.end());

  stopwatch write_time;
  write_options written = io.written;
  written.encoding = write_options::encoding::display;  // sRGB-encoded or tone-mapped
  write_image(io.output, picture, written);
  once("write", io.output, write_time.ms());

  std::printf("develop %s -> %s  %s  threads %d  runs %d\n", io.input.c_str(), io.output.c_str(),
              size_text(w, h).c_str(), run.threads, run.repeat);
  for (const stage& s : stages)
    std::printf("  %-9s %10.3f ms  %s\n", s.name.c_str(), median_ms(s.ms), s.what.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

// An option that develop reads must be declared here or come from the helpers: the parser refuses
// unknown names, so an undeclared one could never be given and its fallback would apply.
subcommand develop_command() {
  return {"develop", "[options] INPUT OUTPUT",
          "camera raw file or mosaic to a finished sRGB picture",
          "Develops a camera raw file (DNG, CR2, NEF, ARW, ... read through LibRaw:\n"
          "the unprocessed mosaic, its black and white levels, as-shot white\n"
          "balance and colour matrix) or a Bayer mosaic (PNG, PGM, raw, packed\n"
          "RAW10/12) into an sRGB picture: sensor levels and white balance to\n"
          "16-bit full scale, optional tone mapping of the mosaic, the matrix\n"
          "demosaic with the camera-to-sRGB matrix folded into its colour matrix\n"
          "(steps of 1/64, each row keeping its sum so that grey stays grey),\n"
          "optional sharpness and denoise (through YUGp and back), and the sRGB\n"
          "encoding to 8 or 16 bits (PNG, TIFF or PPM; a tone-mapped picture is\n"
          "display-ready and only scaled). Prints one line per stage\n"
          "with its time (the median of --repeat runs for the stages between\n"
          "reading and writing).",
          with_common(with_sensor_levels({{"--bits", "N", "8 or 16 bits per output sample (default 8)"},
                                          {"--exposure", "EV", "multiply the gains by 2^EV (default 0)"},
                                          matrix_option,
                                          {"--tonemap", nullptr, "tone-map the mosaic before demosaicing"},
                                          {"--intensity", "V", "tone mapping brightness, -8..8 (default 0)"},
                                          {"--tone-contrast", "V", "tone mapping exponent (default 0.5)"},
                                          {"--tone-gain", "V", "tone mapping output gain (default 2)"},
                                          {"--sharpness", "N", "sharpening level 0..14 (default 0)"},
                                          {"--denoise", "N", "denoise level 0..25 (default 0)"},
                                          bayer_option}),
                      true),
          develop};
}

}  // namespace tavrix::tool
