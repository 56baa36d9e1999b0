/*
 * Implements the subcommands of tavrix-filter, which run an image module's filters on files.
 * run_program looks up the first argument in the subcommands table, parses the rest against that
 * entry's options and calls its handler. The frame handlers share one path: settle the options,
 * load the module, read the image, ask the module for a filter that fits the formats, split the
 * frame into strips and run them on a worker pool through run_frames, then write the result and
 * report timing. Strips are views into shared whole-frame images, so each task may write only its
 * own lines. The info handler runs no filter and only asks the getters what they accept.
 */
#include "commands.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "command_line.h"
#include "host_image.h"
#include "image_files.h"
#include "module_host.h"
#include "strips.h"
#include "tool_error.h"

namespace tavrix::tool {
namespace {

// ---- options shared by the subcommands ----

const option_spec module_option{"--module", "PATH",
                                "module to load (default: the one built beside this\n"
                                "program, else the installed one)"};
const option_spec cpu_option{"--cpu-features", "BITS",
                             "capability bits handed to the getters instead of the\n"
                             "detected ones (0x400: AVX2 and FMA)"};
const option_spec help_option{"--help", nullptr, "this text"};
const option_spec threads_option{"--threads", "N",
                                 "convert N horizontal strips concurrently; the result\n"
                                 "equals one call on the whole frame (default 1)"};
const option_spec repeat_option{"--repeat", "N",
                                "run N times and print the median time and Mpixel/s"};
const option_spec size_option{"--size", "WxH", "raw input: picture size"};
const option_spec format_option{"--format", "NAME",
                                "raw input: gray, gray16le, bayer_rggb8, bayer_bggr16le,\n"
                                "..., yuv444p, yuv444p16le, or a code (RG16, Y16, ...)"};
const option_spec bayer_option{"--bayer", "PATTERN",
                               "RGGB, GRBG, GBRG or BGGR: the colours of the first two\n"
                               "pixels of the first two lines of a grey input (default\n"
                               "RGGB)"};
const option_spec matrix_option{"--matrix", "M",
                                "3x3 colour matrix, nine numbers row by row separated by\n"
                                "commas (1 = unity, steps of 1/64); rows are output red,\n"
                                "green, blue, columns camera red, green, blue (default: none)"};

// Takes the subcommand's own options by value and appends the shared ones, so that help lists the
// specific options first. Handlers that read an image pass true, because raw_layout_of and
// run_settings_of look up the four options added here; info passes false.
std::vector<option_spec> with_common(std::vector<option_spec> own, bool processes_frames) {
  if (processes_frames) {
    own.push_back(size_option);
    own.push_back(format_option);
    own.push_back(threads_option);
    own.push_back(repeat_option);
  }
  own.push_back(module_option);
  own.push_back(cpu_option);
  own.push_back(help_option);
  return own;
}

struct io_paths {
  std::string input, output;
};

// Exactly two positionals are required. The module has not been loaded or the input read at this
// point, so a bad command line costs nothing.
io_paths input_output(const command_line& args) {
  if (args.positionals().size() != 2)
    throw usage_error(args.command() + " needs INPUT and OUTPUT (see 'tavrix-filter " +
                      args.command() + " --help')");
  io_paths io{args.positionals()[0], args.positionals()[1]};
  output_kind(io.output);  // an unknown output type fails before any work
  return io;
}

// Returns nothing when neither raw option is given, leaving read_image to work without a layout.
// One option without the other is an error, since neither describes raw data alone.
std::optional<raw_layout> raw_layout_of(const command_line& args) {
  const auto size = args.value("--size");
  const auto format = args.value("--format");
  if (!size && !format) return std::nullopt;
  if (!size || !format) throw usage_error("--size and --format go together (raw input)");
  raw_layout layout;
  layout.format = *format;
  const size_t x = size->find('x');
  // Without an 'x' both halves stay empty and fail the check below. "640x480" splits at index 3
  // into 640 and 480.
  const auto w = x == std::string::npos ? std::nullopt : parse_integer(size->substr(0, x));
  const auto h = x == std::string::npos ? std::nullopt : parse_integer(size->substr(x + 1));
  // The shift binds tighter than the comparison, so each side may be 1 to 1048576. That bound is
  // also what makes the narrowing to int below lossless.
  if (!w || !h || *w < 1 || *h < 1 || *w > 1 << 20 || *h > 1 << 20)
    throw usage_error("--size: expected WIDTHxHEIGHT such as 640x480, got '" + *size + "'");
  layout.width = int(*w);
  layout.height = int(*h);
  check_raw_format_name(layout.format);
  return layout;
}

struct run_settings {
  int threads = 1;
  int repeat = 1;
  bool timed = false;
};

// Both counts have a lower bound of 1, so run_frames has at least one thread to ask for and
// records at least one time for the median.
run_settings run_settings_of(const command_line& args) {
  run_settings s;
  s.threads = args.whole_number("--threads", 1, 1, 256);
  s.repeat = args.whole_number("--repeat", 1, 1, 100000);
  // Set by the presence of the option, not by its value: --repeat 1 still prints a timing line,
  // while leaving it out prints none.
  s.timed = args.has("--repeat");
  return s;
}

struct host_setup {
  std::unique_ptr<module_host> module;
  int32_t features = 0;
};

// The user's bits replace the detected ones entirely; they are not merged with them.
int32_t cpu_features_of(const command_line& args) {
  const auto text = args.value("--cpu-features");
  if (!text) return detect_cpu().features;
  const auto v = parse_integer(*text, true);
  // Accepts the word written as signed or as unsigned 32 bits. The cast through uint32_t maps both
  // onto the same pattern, so 0xFFFFFFFF and -1 each give -1.
  if (!v || *v < INT32_MIN || *v > UINT32_MAX)
    throw usage_error("--cpu-features: expected a number such as 0x400, got '" + *text + "'");
  return int32_t(uint32_t(*v));
}

// The capability word is worked out first, so a malformed one is reported before the module is
// opened. The returned setup owns the module, and handlers keep it in scope until their last
// filter call has returned.
host_setup load_host(const command_line& args) {
  host_setup h;
  h.features = cpu_features_of(args);
  h.module = std::make_unique<module_host>(args.value("--module").value_or(default_module_path()));
  require_avx2(h.features, args.has("--cpu-features"));
  return h;
}

// ---- input formats ----

uint32_t bayer_code_for(const std::string& pattern, int bytes_per_sample) {
  struct row {
    const char* pattern;
    uint32_t code8, code16;
  };
  // The codes follow no rule that could be computed from the pattern name: BGGR is BA81 at 8 bits
  // and BG16 at 16, and GRBG becomes BA16. Hence a table.
  static constexpr row rows[] = {{"RGGB", code("RGGB"), code("RG16")},
                                 {"GRBG", code("GRBG"), code("BA16")},
                                 {"GBRG", code("GBRG"), code("GB16")},
                                 {"BGGR", code("BA81"), code("BG16")}};
  for (const row& r : rows)
    if (pattern == r.pattern) return bytes_per_sample == 1 ? r.code8 : r.code16;
  // Zero means that no row matched. mosaic_code cannot get here, because it limits --bayer to the
  // four patterns of the table.
  return 0;
}

// Accepts one code more than bayer_code_for can produce: "BY8 " reaches the tool only as a code
// the input already carries.
bool is_bayer(uint32_t c) {
  for (uint32_t b : {code("BY8 "), code("BA81"), code("RGGB"), code("GRBG"), code("GBRG"),
                     code("BA16"), code("GB16"), code("BG16"), code("RG16")})
    if (c == b) return true;
  return false;
}

// Codes have exactly four characters, so short names are padded with spaces, \"Y16\" becoming
// \"Y16 \", and longer ones are cut.
uint32_t code_of(std::string text) {
  text.resize(4, ' ');
  return TAVRIX_FOURCC(text[0], text[1], text[2], text[3]);
}

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// The mosaic's code: named by a raw --format, else --bayer and the depth.
uint32_t mosaic_code(const command_line& args, const raster& in, const std::string& path) {
  if (in.planes != 1 || in.channels != 1)
    throw tool_error(path + ": is a " + (in.planes != 1 ? "planar YUV" : "colour") + " image; " +
                     args.command() + " reads a greyscale Bayer mosaic");
  // A code carried by the input settles the question and --bayer is not consulted. For other
  // inputs the pattern comes from --bayer and the depth from the samples: GBRG on a 16-bit picture
  // gives GB16.
  if (in.fourcc) {
    if (!is_bayer(in.fourcc))
      throw tool_error(path + ": " + quoted(in.fourcc) + " is not a Bayer mosaic");
    return in.fourcc;
  }
  return bayer_code_for(args.choice("--bayer", "RGGB", {"RGGB", "GRBG", "GBRG", "BGGR"}),
                        in.bytes_per_sample);
}

// The mosaic repeats every two pixels along a line, so an odd width would end in half a pair.
void require_even_width(const std::string& path, const raster& in) {
  if (in.width % 2)
    throw tool_error(path + ": a Bayer mosaic needs an even width; this one is " +
                     std::to_string(in.width) + " pixels wide");
}

// ---- parameters ----

color_transform_params colour_params(const command_line& args) {
  color_transform_params p{};
  // The matrix is in fixed point with 64 as one. It is filled with the identity even when --matrix
  // is absent, in which case apply_matrix stays 0 from the zero initialisation.
  const int16_t identity[9] = {64, 0, 0, 0, 64, 0, 0, 0, 64};
  std::memcpy(p.matrix, identity, sizeof identity);
  // Zero initialisation would leave a chroma gain of 0; the neutral value is 1. demosaic_matrix
  // overwrites it with its own option, demosaic_edge keeps it.
  p.saturation = 1;
  if (const auto text = args.value("--matrix")) {
    const std::string bad = "--matrix: expected nine numbers separated by commas, such as "
                            "1.2,-0.1,-0.1,-0.1,1.2,-0.1,-0.1,-0.1,1.2, got '" + *text + "'";
    size_t start = 0;
    for (int i = 0; i < 9; ++i) {
      const size_t comma = text->find(',', start);
      // The first eight numbers must be followed by a comma and the ninth must not. Too few
      // numbers fail when a comma is missing early, too many when one is still found at i = 8.
      if ((comma == std::string::npos) != (i == 8)) throw usage_error(bad);
      // For the ninth number comma is npos; the huge length that results is clipped by substr to
      // the rest of the text.
      const auto v = parse_real(text->substr(start, comma - start));
      if (!v || !std::isfinite(*v)) throw usage_error(bad);
      // Rounds to the nearest 1/64: 1.2 becomes 76.8 and is stored as 77, which is 1.203, and -0.1
      // becomes -6.4 and is stored as -6.
      const double fixed = std::nearbyint(double(*v) * 64);
      // Checked while still a double, since converting an out-of-range value to int16_t would not
      // keep it. The largest element is 32767 / 64, about 511.98.
      if (fixed < -32768 || fixed > 32767)
        throw usage_error("--matrix: element " + std::to_string(i + 1) +
                          " is outside -512 .. 511.98");
      p.matrix[i] = int16_t(fixed);
      start = comma + 1;
    }
    p.apply_matrix = 1;
  }
  return p;
}

// Tells a filter that the picture goes on past the edge of the strip it was given. Of a 480-line
// frame cut at 240, the first strip carries only the below flag and the second only the above
// flag; a single strip carries neither. The neighbouring lines are there to be read because strips
// point into the whole image.
uint32_t continuation_flags(const strip& s, int height) {
  return (s.first > 0 ? TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE : 0u) |
         (s.end < height ? TAVRIX_IMAGE_FLAG_CONTINUES_BELOW : 0u);
}

// ---- running and timing ----

struct frame_job {
  // The handlers' strip_task reads this list through a reference to the job, so the job has to
  // stay in place and its strips unchanged until run_frames returns.
  std::vector<strip> strips;
  std::function<void()> restore_input;  // before every run but the first, not timed
  std::function<void()> before_strips;  // timed, on the calling thread
  std::function<void(int)> strip_task;  // timed, concurrently per strip
};

// Runs the frame run.repeat times and returns one duration in milliseconds per run. The pool is
// created once, before the clock starts, so thread start-up is not part of a measured time.
std::vector<double> run_frames(const run_settings& run, const frame_job& job) {
  // More threads than strips would find nothing to do. plan_strips may give fewer strips than the
  // threads asked for when the frame is low.
  worker_pool pool(std::min(run.threads, int(job.strips.size())));
  std::vector<double> times;
  for (int r = 0; r < run.repeat; ++r) {
    // The first run uses the image as it was loaded. Only a filter that overwrites its input needs
    // the hook, so the two-image handlers leave it empty.
    if (r > 0 && job.restore_input) job.restore_input();
    const auto start = std::chrono::steady_clock::now();
    if (job.before_strips) job.before_strips();
    // The clock is read right after this call, and handlers write the output right after the last
    // run, so it must not return before every strip is finished.
    pool.run(int(job.strips.size()), job.strip_task);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    times.push_back(took.count());
  }
  return times;
}

void report(const command_line& args, const run_settings& run, uint32_t src, uint32_t dst,
            const host_image& image, size_t strips, const std::vector<double>& times) {
  if (!run.timed) return;
  const double ms = median_ms(times);
  // Pixels per millisecond divided by 1000 is Mpixel/s: 640x480 is 307200 pixels, which in 2 ms
  // makes 153.6. A median of zero prints 0 instead of dividing by it.
  const double mpix = ms > 0 ? double(image.pixels()) / (ms * 1000) : 0;
  // Prints the thread count as requested next to the number of strips actually planned; the
  // smaller of the two is what ran concurrently.
  std::printf("%-16s %s -> %s  %s  threads %d  strips %zu  runs %d  median %.4f ms  %.1f "
              "Mpixel/s\n",
              args.command().c_str(), code_text(src).c_str(), code_text(dst).c_str(),
              size_text(image.width(), image.height()).c_str(), run.threads, strips, run.repeat,
              ms, mpix);
  std::fflush(stdout);
}

// ---- the subcommands ----

int demosaic_edge(const command_line& args) {
  const io_paths io = input_output(args);
  const run_settings run = run_settings_of(args);
  const auto raw = raw_layout_of(args);
  const uint32_t dst_code = code_of(args.choice("--to", "RGB4", {"RGB3", "RGB4"}));
  color_transform_params params = colour_params(args);
  params.smooth_green = args.has("--smooth-green");
  // Options are all parsed by now, so usage errors surface before the module is loaded, and the
  // module is loaded before the picture is read.
  const host_setup host = load_host(args);

  const raster in = read_image(io.input, raw);
  const uint32_t src_code = mosaic_code(args, in, io.input);
  require_even_width(io.input, in);
  const host_image src = to_host_image(in, src_code);
  const host_image dst(dst_code, in.width, in.height);
  // The getter is asked once, with the types of the whole frame, although the filter is then
  // called on strips. A strip therefore has to satisfy by itself any height limit of the filter,
  // which is why plan_strips is given a minimum.
  const auto filter = reinterpret_cast<transform_by_edge_fn>(
      host.module->two_image_filter(edge_family, dst.type(), src.type(), host.features));

  frame_job job;
  // Strips of even heights keep the frame's phase on their first lines.
  job.strips = plan_strips(src.height(), run.threads, 2, 4);
  // Tasks share the images and params and differ only in their line range. Source strips may be
  // read past their edges by a neighbour, which is harmless because nothing writes to src during
  // the run.
  job.strip_task = [&](int i) {
    const strip s = job.strips[size_t(i)];
    image_buffer d = dst.strip(s.first, s.end, TAVRIX_IMAGE_FLAG_TOP_DOWN);
    const image_buffer b = src.strip(s.first, s.end, continuation_flags(s, src.height()));
    filter(&d, &b, &params);
  };
  const auto times = run_frames(run, job);
  write_image(io.output, dst);
  report(args, run, src_code, dst_code, dst, job.strips.size(), times);
  return 0;
}

// The getter of the matrix family looks at the source only; the filter it
// hands out writes three destination formats per source depth.
bool matrix_filter_writes(bool deep, uint32_t dst) {
  return deep ? dst == code("RGB6") || dst == code("YUGp") || dst == code("YUfp")
              : dst == code("RGB3") || dst == code("RGB4") || dst == code("YU8p");
}

int demosaic_matrix(const command_line& args) {
  const io_paths io = input_output(args);
  const run_settings run = run_settings_of(args);
  const auto raw = raw_layout_of(args);
  const auto to = args.value("--to");
  // Called only for its check; the result is dropped. The default depends on the sample depth,
  // which is not known until the picture has been read.
  if (to) args.choice("--to", "", {"RGB3", "RGB4", "YU8p", "RGB6", "YUGp", "YUfp"});
  color_transform_params params = colour_params(args);
  params.contrast = args.real_number("--contrast", 0);
  params.brightness = args.real_number("--brightness", 0);
  params.saturation = args.real_number("--saturation", 1);
  params.hue = args.real_number("--hue", 0);
  const host_setup host = load_host(args);

  const raster in = read_image(io.input, raw);
  const uint32_t src_code = mosaic_code(args, in, io.input);
  // Two bytes per sample select the 16-bit side throughout: the default output, the formats that
  // may be written and the minimum width.
  const bool deep = in.bytes_per_sample == 2;
  const uint32_t dst_code = code_of(to.value_or(deep ? "RGB6" : "RGB4"));
  // This test has to be made here, because the getter of this family does not look at the
  // destination. RGB6 asked for an 8-bit mosaic would otherwise get a filter that does not write
  // it.
  if (!matrix_filter_writes(deep, dst_code))
    throw tool_error(refusal(matrix_family, src_code, dst_code));
  require_even_width(io.input, in);
  if (in.height % 2)
    throw tool_error(io.input + ": the matrix transform needs an even number of lines; this "
                                "mosaic has " + std::to_string(in.height));
  // The minimum width depends on the depth; the minimum of four lines does not, and it is the same
  // figure that plan_strips receives below, so no strip falls under what a whole frame must have.
  const int min_width = deep ? 12 : 20;
  if (in.width < min_width || in.height < 4)
    throw tool_error(io.input + ": the matrix transform needs at least " +
                     size_text(min_width, 4) + " pixels for a " + (deep ? "16" : "8") +
                     "-bit mosaic; this one is " + size_text(in.width, in.height));
  const host_image src = to_host_image(in, src_code);
  const host_image dst(dst_code, in.width, in.height);
  const auto filter = reinterpret_cast<transform_by_matrix_fn>(
      host.module->two_image_filter(matrix_family, dst.type(), src.type(), host.features));

  frame_job job;
  job.strips = plan_strips(src.height(), run.threads, 2, 4);
  // Works like the task in demosaic_edge: the destination strip and source strip cover the same
  // lines, and the continuation flags let the 5x5 filter look across the cut.
  job.strip_task = [&](int i) {
    const strip s = job.strips[size_t(i)];
    image_buffer d = dst.strip(s.first, s.end, 0);
    const image_buffer b = src.strip(s.first, s.end, continuation_flags(s, src.height()));
    filter(&d, &b, &params);
  };
  const auto times = run_frames(run, job);
  write_image(io.output, dst);
  report(args, run, src_code, dst_code, dst, job.strips.size(), times);
  return 0;
}

// Tone mapping rewrites the image in place, and on a mosaic each line's
// adaptation level reads the line below it (the last line reads a copy of
// the line above). A strip converted on its own would give its last line
// the wrong partner, and its true partner, the next strip's first line, is
// being rewritten concurrently. So every strip but the last is converted in
// place as it is and its last line is then redone from a three-line window
// (its line above, itself and the next strip's first line) copied from the
// input before any strip starts; the window's own last line is discarded.
// Monochrome tone mapping is a point mapping: strips need nothing more.
// Each strip has its own state record and scratch buffer, since calls that
// share a state must not overlap.
int tonemap(const command_line& args) {
  const io_paths io = input_output(args);
  const run_settings run = run_settings_of(args);
  const auto raw = raw_layout_of(args);
  tonemapping_params params{};
  params.intensity = args.real_number("--intensity", 0);
  params.global_mix = args.real_number("--global-mix", 0);
  params.global_level = args.real_number("--global-level", 0);
  params.contrast = args.real_number("--contrast", 0.5f);
  params.output_gain = args.real_number("--gain", 2);
  params.output_offset = args.real_number("--offset", 0);
  const host_setup host = load_host(args);

  const raster in = read_image(io.input, raw);
  uint32_t image_code;
  // Either --mono or a grey code on the input selects the monochrome path. --mono comes first, so
  // it also overrides a Bayer code named with --format.
  if (args.has("--mono") || in.fourcc == code("Y16 ") || in.fourcc == code("Y800")) {
    if (in.planes != 1 || in.channels != 1)
      throw tool_error(io.input + ": is a colour image; tonemap reads a greyscale image");
    image_code = in.bytes_per_sample == 2 ? code("Y16 ") : code("Y800");
  } else {
    image_code = mosaic_code(args, in, io.input);
  }
  host_image image = to_host_image(in, image_code);
  const auto filter = reinterpret_cast<tonemapping_fn>(
      host.module->in_place_filter(tonemapping_family, image.type(), host.features));
  const bool mosaic = image_code != code("Y16 ");

  frame_job job;
  // Cutting a mosaic at even lines keeps its phase. The minimum of two lines guarantees that the
  // line at end - 2, which the windows below copy, belongs to the same strip.
  job.strips = plan_strips(image.height(), run.threads, mosaic ? 2 : 1, 2);
  const size_t n = job.strips.size();
  std::vector<std::unique_ptr<tonemapping_state>> states;
  std::vector<std::vector<uint8_t>> scratch;
  for (size_t i = 0; i < n; ++i) {
    states.push_back(std::make_unique<tonemapping_state>());
    // NaN in the cached fields: the first call builds the curve.
    std::memset(states.back().get(), 0xFF, sizeof(tonemapping_state));
    // 256 bytes per pixel of width. The size_t operand comes first so that the product is not
    // formed in int.
    scratch.emplace_back(size_t(256) * image.width());
  }
  std::vector<host_image> windows;
  // One window per cut, so n strips have n - 1 windows and a single strip has none. Monochrome
  // input leaves the vector empty, which turns both loops that depend on it off.
  if (mosaic)
    for (size_t i = 0; i + 1 < n; ++i) windows.emplace_back(image_code, image.width(), 3);
  // The pristine copy is made only when there is a second run. With one run it stays an empty
  // image, and run_frames never calls restore_input, which would read from it.
  const host_image original = run.repeat > 1 ? image.clone() : host_image();
  // Puts back the pixels but not the states, so runs after the first start with whatever curve the
  // first one cached.
  job.restore_input = [&] { image.copy_pixels_from(original); };
  // Has to run before any strip, while the lines on both sides of each cut still hold input
  // values. It is repeated for every run because the filter rewrites the windows too, and it is
  // timed as part of the cost of splitting.
  job.before_strips = [&] {
    for (size_t i = 0; i < windows.size(); ++i)
      for (int k = 0; k < 3; ++k)
        std::memcpy(windows[i].line(k), image.line(job.strips[i].end - 2 + k), image.line_bytes());
  };
  job.strip_task = [&](int i) {
    const strip s = job.strips[size_t(i)];
    tonemapping_state* state = states[size_t(i)].get();
    std::vector<uint8_t>& work = scratch[size_t(i)];
    image_buffer body = image.strip(s.first, s.end, 0);
    // Converts the whole strip. If another strip follows, the last line is wrong at this point,
    // having been paired with a copy of the line above it.
    filter(&body, &params, state, work.data(), work.size());
    // True for every mosaic strip but the last, whose final line really is the end of the frame
    // and is already right.
    if (size_t(i) < windows.size()) {
      host_image& w = windows[size_t(i)];
      image_buffer window = w.record(0);
      // Using the strip's state and scratch again is allowed because this call follows the one
      // above within the same task. The curve cached there serves the window as well.
      filter(&window, &params, state, work.data(), work.size());
      // Only the middle line is taken. It replaces the strip's own last line, so no task writes
      // outside its range.
      std::memcpy(image.line(s.end - 1), w.line(1), image.line_bytes());
    }
  };
  const auto times = run_frames(run, job);
  write_image(io.output, image);
  report(args, run, image_code, image_code, image, n, times);
  return 0;
}

int sharpen(const command_line& args) {
  const io_paths io = input_output(args);
  const run_settings run = run_settings_of(args);
  const auto raw = raw_layout_of(args);
  // Any int is accepted here and handed to the filter as it is; the ranges in the help text are
  // not checked by the parser.
  const int sharpness = args.whole_number("--sharpness", 0, INT32_MIN, INT32_MAX);
  const int denoise = args.whole_number("--denoise", 0, INT32_MIN, INT32_MAX);
  const host_setup host = load_host(args);

  const raster in = read_image(io.input, raw);
  if (in.channels != 1)
    throw tool_error(io.input + ": is a colour image; sharpen reads 16-bit grey (\"Y16 \") or "
                                "planar yuv444p16le (\"YUGp\")");
  // A code from the input wins. Otherwise three planes mean YUGp, and a single plane is named by
  // its depth. 8-bit grey gets its own code, Y800, so that the getter is asked about the real
  // format.
  const uint32_t src_code = in.fourcc     ? in.fourcc
                            : in.planes == 3 ? code("YUGp")
                            : in.bytes_per_sample == 2 ? code("Y16 ")
                                                       : code("Y800");
  if (in.width < 8 || in.height < 2)
    throw tool_error(io.input + ": sharpness and denoise needs at least 8x2 pixels; this image "
                                "is " + size_text(in.width, in.height));
  const host_image src = to_host_image(in, src_code);
  // Same code and size as the source: the filter keeps the format and works from one image into
  // another, so src stays intact across repeated runs.
  const host_image dst(src_code, in.width, in.height);
  const auto filter = reinterpret_cast<sharpness_denoise_fn>(
      host.module->two_image_filter(sharpness_family, dst.type(), src.type(), host.features));

  frame_job job;
  // Chroma planes of fewer than 8 lines are copied rather than smoothed, so
  // planar strips keep at least 8 lines.
  job.strips = plan_strips(src.height(), run.threads, 1, src_code == code("YUGp") ? 8 : 2);
  job.strip_task = [&](int i) {
    const strip s = job.strips[size_t(i)];
    image_buffer d = dst.strip(s.first, s.end, 0);
    // Sharpening and the 5x5 mean look at neighbouring lines, so each strip is told where the
    // frame continues.
    const image_buffer b = src.strip(s.first, s.end, continuation_flags(s, src.height()));
    filter(&d, &b, sharpness, denoise);
  };
  const auto times = run_frames(run, job);
  write_image(io.output, dst);
  report(args, run, src_code, src_code, dst, job.strips.size(), times);
  return 0;
}

int yuv2rgb(const command_line& args) {
  const io_paths io = input_output(args);
  const run_settings run = run_settings_of(args);
  const auto raw = raw_layout_of(args);
  const auto to = args.value("--to");
  if (to) args.choice("--to", "", {"RGB3", "RGB4", "RGB6"});
  const host_setup host = load_host(args);

  const raster in = read_image(io.input, raw);
  if (in.planes != 3)
    throw tool_error(io.input + ": yuv2rgb reads planar YUV: a raw file with --size WxH and "
                                "--format yuv444p or yuv444p16le");
  const bool deep = in.bytes_per_sample == 2;
  const uint32_t src_code = in.fourcc;
  // The default follows the input depth. A --to that does not suit the depth, such as RGB6 for
  // yuv444p, passes the check above and is left for the getter to judge.
  const uint32_t dst_code = code_of(to.value_or(deep ? "RGB6" : "RGB4"));
  // The 16-bit conversion works in blocks of 8 pixels and its getter has no
  // size test.
  if (deep && in.width < 8)
    throw tool_error(io.input + ": YUV to RGB needs at least 8 pixels per line; this image is " +
                     size_text(in.width, in.height));
  const host_image src = to_host_image(in, src_code);
  const host_image dst(dst_code, in.width, in.height);
  const auto filter = reinterpret_cast<image_transform_fn>(
      host.module->two_image_filter(yuv_family, dst.type(), src.type(), host.features));

  frame_job job;
  job.strips = plan_strips(src.height(), run.threads, 1, 1);  // lines are independent
  job.strip_task = [&](int i) {
    const strip s = job.strips[size_t(i)];
    image_buffer d = dst.strip(s.first, s.end, TAVRIX_IMAGE_FLAG_TOP_DOWN);
    // No continuation flags, since a line is converted without looking at its neighbours; strips
    // may for the same reason be a single line high.
    const image_buffer b = src.strip(s.first, s.end, 0);
    filter(&d, &b);
  };
  const auto times = run_frames(run, job);
  write_image(io.output, dst);
  report(args, run, src_code, dst_code, dst, job.strips.size(), times);
  return 0;
}

// ---- info ----

constexpr uint32_t known_codes[] = {
    code("BY8 "), code("BA81"), code("RGGB"), code("GRBG"), code("GBRG"), code("BA16"),
    code("GB16"), code("BG16"), code("RG16"), code("Y800"), code("Y16 "), code("RGB3"),
    code("RGB4"), code("RGB6"), code("YU8p"), code("YUGp"), code("YUfp"),
};

std::string code_list(const std::vector<uint32_t>& codes) {
  std::string s;
  for (uint32_t c : codes) s += (s.empty() ? "" : " ") + quoted(c);
  return s;
}

// Finds out what a family supports by asking its getter about every pair of known codes, 17 by 17,
// at one size. No filter is run.
void list_two_image_family(const module_host& module, const family& f, int32_t features) {
  const auto get = reinterpret_cast<filter_getter>(module.getter(f));
  if (!get) {
    std::printf("  (the export does not answer this name)\n");
    return;
  }
  // Sources with the same answer share a line.
  std::vector<std::pair<std::string, std::vector<uint32_t>>> lines;
  for (uint32_t src : known_codes) {
    std::vector<uint32_t> dsts;
    // Only code and size are filled in and the pitch is 0. 640x480 is even both ways and above the
    // minimum sizes the handlers check, so a refusal points to the format.
    const image_type s{src, 640, 480, 0};
    for (uint32_t dst : known_codes) {
      const image_type d{dst, 640, 480, 0};
      if (get(&d, &s, features)) dsts.push_back(dst);
    }
    if (dsts.empty()) continue;
    std::string answer = code_list(dsts);
    // Accepting every code, even those that make no sense as output, shows that the getter ignored
    // the destination. A list of all codes would mislead, so a sentence replaces it.
    if (dsts.size() == std::size(known_codes)) {
      answer = "any destination code (the getter looks at the source only";
      if (std::strcmp(f.export_name, matrix_family.export_name) == 0) {
        std::vector<uint32_t> written;
        // The result of find_format is used without a null test: each entry of known_codes has a
        // row in the format table, and a code added here needs one there too.
        for (uint32_t dst : known_codes)
          if (matrix_filter_writes(find_format(src)->bytes_per_sample == 2, dst))
            written.push_back(dst);
        answer += "; the filter writes " + code_list(written);
      }
      answer += ")";
    }
    // Compares with the previous line only, so equal answers merge when their sources are adjacent
    // in known_codes. The order of that array therefore shapes the listing.
    if (!lines.empty() && lines.back().first == answer)
      lines.back().second.push_back(src);
    else
      lines.push_back({answer, {src}});
  }
  for (const auto& [answer, sources] : lines)
    std::printf("  %s -> %s\n", code_list(sources).c_str(), answer.c_str());
  if (lines.empty()) std::printf("  nothing\n");
}

// The counterpart for a getter that takes one image type, because source and destination are the
// same picture.
void list_in_place_family(const module_host& module, const family& f, int32_t features) {
  const auto get = reinterpret_cast<in_place_filter_getter>(module.getter(f));
  if (!get) {
    std::printf("  (the export does not answer this name)\n");
    return;
  }
  std::vector<uint32_t> codes;
  for (uint32_t c : known_codes) {
    const image_type t{c, 640, 480, 0};
    if (get(&t, features)) codes.push_back(c);
  }
  std::printf("  %s\n", codes.empty() ? "nothing" : (code_list(codes) + " in place").c_str());
}

int info(const command_line& args) {
  if (!args.positionals().empty())
    throw usage_error("info takes no file arguments (see 'tavrix-filter info --help')");
  const int32_t features = cpu_features_of(args);
  // Opens the module directly and not through load_host, which also calls require_avx2: a report
  // about the processor should not depend on that check.
  const module_host module(args.value("--module").value_or(default_module_path()));
  // Shows what the processor has, even when --cpu-features replaces the bits handed to the
  // getters; the two printed lines may then differ.
  const cpu_report cpu = detect_cpu();
  std::printf("module: %s\n", module.path().c_str());
  std::printf("processor: AVX2 %s, FMA %s\n", cpu.avx2 ? "yes" : "no", cpu.fma ? "yes" : "no");
  std::printf("cpu_features: 0x%X%s\n", unsigned(features),
              args.has("--cpu-features") ? " (from --cpu-features)" : "");
  std::printf("format pairs the getters accept for a 640x480 image:\n");
  for (const family& f : all_families) {
    std::printf("%s (%s)\n", f.export_name, f.label);
    // The export name decides which function type the getter is cast to. The tone mapping getter
    // takes one image type and the others two, so sending a family to the wrong lister would call
    // it with the wrong arguments.
    if (std::strcmp(f.export_name, tonemapping_family.export_name) == 0)
      list_in_place_family(module, f, features);
    else
      list_two_image_family(module, f, features);
  }
  return 0;
}

// ---- the table of subcommands ----

struct subcommand {
  const char* name;
  const char* usage;
  const char* summary;
  const char* description;
  // Used both for parsing and for the help text, so the two cannot drift apart. An option that a
  // handler looks up belongs in this list.
  std::vector<option_spec> options;
  // The return value becomes that of run_program. Handlers return 0 on success and report failures
  // by throwing.
  int (*run)(const command_line&);
};

const std::vector<subcommand>& subcommands() {
  // Built on the first call and kept for the rest of the program, so references to its entries
  // stay valid. The order is the order in the help text.
  static const std::vector<subcommand> table = {
      {"demosaic-edge", "[options] INPUT OUTPUT",
       "8-bit Bayer mosaic to RGB, edge-directed",
       "Demosaics an 8-bit Bayer mosaic (grey PNG or PGM, or raw) into RGB with\n"
       "green interpolated along edges, optionally smoothing green in flat areas\n"
       "and applying a 3x3 colour matrix. The source needs an even width of at\n"
       "least 36 and at least 4 lines.",
       with_common({{"--to", "CODE", "RGB3 or RGB4 (default RGB4)"},
                    matrix_option,
                    {"--smooth-green", nullptr, "smooth green in flat areas"},
                    bayer_option},
                   true),
       demosaic_edge},
      {"demosaic-matrix", "[options] INPUT OUTPUT",
       "8- or 16-bit Bayer mosaic to RGB or YUV, one 5x5 pass",
       "Demosaics an 8- or 16-bit Bayer mosaic with a 5x5 linear filter in which\n"
       "a colour matrix, contrast, brightness, saturation, hue and the conversion\n"
       "to YUV or RGB are folded together. 8-bit mosaics give RGB3, RGB4 or YU8p,\n"
       "16-bit ones RGB6, YUGp or YUfp (planar outputs: one grey picture per\n"
       "plane, NAME.Y.png, NAME.U.png, NAME.V.png, or raw planes for .yuv/.raw;\n"
       "YUfp pictures are rounded to 16 bits, raw YUfp keeps the floats).",
       with_common({{"--to", "CODE",
                     "RGB3, RGB4, YU8p (8-bit), RGB6, YUGp, YUfp (16-bit);\n"
                     "default RGB4 or RGB6"},
                    matrix_option,
                    {"--contrast", "V", "0 neutral; > 0 raises, < 0 lowers contrast"},
                    {"--brightness", "V", "added to luma, 1 = full scale (default 0)"},
                    {"--saturation", "V", "chroma gain (default 1)"},
                    {"--hue", "V", "chroma rotation in half-turns (default 0)"},
                    bayer_option},
                   true),
       demosaic_matrix},
      {"tonemap", "[options] INPUT OUTPUT",
       "16-bit mosaic or grey picture, photoreceptor tone mapping",
       "Rewrites a 16-bit Bayer mosaic (or, with --mono, a 16-bit grey picture)\n"
       "with the response x / (sigma + x) * gain + offset, sigma from the\n"
       "adaptation level (on mosaics the mean of three neighbours) by a cached\n"
       "curve. The defaults keep black at black and full scale at full scale.\n"
       "One state record per strip is kept across the --repeat runs.",
       with_common({{"--mono", nullptr, "the input is monochrome (\"Y16 \"), not a mosaic"},
                    {"--intensity", "V", "brightness, -8..8 (default 0)"},
                    {"--global-mix", "V", "weight of --global-level in the adaptation (default 0)"},
                    {"--global-level", "V", "global adaptation level, 1 = full scale (default 0)"},
                    {"--contrast", "V", "exponent of the adaptation level (default 0.5)"},
                    {"--gain", "V", "output gain, 1 = full scale (default 2)"},
                    {"--offset", "V", "output offset, 1 = full scale (default 0)"},
                    bayer_option},
                   true),
       tonemap},
      {"sharpen", "[options] INPUT OUTPUT",
       "16-bit grey or planar YUV, sharpen and denoise",
       "Copies a 16-bit grey picture (\"Y16 \") or planar yuv444p16le (\"YUGp\")\n"
       "with its luma denoised towards the 5x5 mean in flat areas and sharpened\n"
       "by an unsharp mask at edges; with denoising, YUV chroma is smoothed.\n"
       "Both levels 0 (the default) give an exact copy.",
       with_common({{"--sharpness", "N", "sharpening level 0..14 (default 0: none)"},
                    {"--denoise", "N", "denoise level 0..25 (default 0: none)"}},
                   true),
       sharpen},
      {"yuv2rgb", "[options] INPUT OUTPUT", "planar YUV to RGB",
       "Converts planar YUV (raw yuv444p to RGB3 or RGB4, raw yuv444p16le to\n"
       "RGB6), e.g. --size 384x256 --format yuv444p.",
       with_common({{"--to", "CODE", "RGB3 or RGB4 for 8-bit, RGB6 for 16-bit input\n"
                                     "(default RGB4 or RGB6)"}},
                   true),
       yuv2rgb},
      {"info", "[options]", "module, processor and the format pairs the getters accept",
       "Prints the module's path, the processor's AVX2 and FMA support, and for\n"
       "each family the source and destination codes its getter accepts.",
       with_common({}, false), info},
  };
  return table;
}

std::string program_help() {
  std::string s =
      "usage: tavrix-filter SUBCOMMAND [options] INPUT OUTPUT\n\n"
      "Runs the filters of the tavrix_img_filter_dll_avx2 module on image files,\n"
      "loading the module as a host does. Inputs: PNG or binary PGM/PPM (8 or 16\n"
      "bits), or raw data with --size and --format. Outputs by extension: .png,\n"
      ".ppm/.pgm, or .raw/.yuv (the module's own bytes, planes one after another).\n\n"
      "subcommands:\n";
  for (const subcommand& c : subcommands()) {
    std::string name = std::string("  ") + c.name;
    // Pads the indented name to 20 columns so that the summaries line up. resize also cuts, so a
    // name longer than 18 characters would lose its end.
    name.resize(20, ' ');
    s += name + c.summary + "\n";
  }
  return s + "\n'tavrix-filter SUBCOMMAND --help' describes each one.\n";
}

}  // namespace

// Dispatches on the first argument, which must be the subcommand or a request for help; options
// cannot come before it. Bad usage leaves as usage_error for the caller to handle.
int run_program(const std::vector<std::string>& args) {
  if (args.empty()) throw usage_error("no subcommand given (see 'tavrix-filter --help')");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(program_help().c_str(), stdout);
    return 0;
  }
  for (const subcommand& c : subcommands()) {
    if (args[0] != c.name) continue;
    const command_line line(c.name, c.options, {args.begin() + 1, args.end()});
    // Answered before the handler runs. The count of files is checked only in the handler, so
    // --help works without INPUT and OUTPUT.
    if (line.has("--help")) {
      std::fputs(help_text(c.name, c.usage, c.description, c.options).c_str(), stdout);
      return 0;
    }
    return c.run(line);
  }
  throw usage_error("unknown subcommand '" + args[0] + "' (see 'tavrix-filter --help')");
}

}  // namespace tavrix::tool
