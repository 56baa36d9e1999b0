/*
 * Turns a parsed command line into what the filter subcommands need, and runs and times their
 * frames. A subcommand usually takes its paths, run settings and raw layout first, then loads the
 * module with load_host, reads the picture, settles the pixel codes, and hands a frame_job to
 * run_frames, whose times go to report. The parsing helpers throw usage_error for bad options, and
 * the picture checks throw tool_error with the file's path in front. Nothing here keeps state
 * between calls; settings travel in the returned structs.
 */
#include "command_support.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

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
const option_spec help_option{"--help", nullptr, "this text (also -h)"};
const option_spec threads_option{"--threads", "N",
                                 "convert N horizontal strips concurrently; the result\n"
                                 "equals one call on the whole frame (default 1)"};
const option_spec repeat_option{"--repeat", "N",
                                "run N times and print the median time and Mpixel/s"};
const option_spec size_option{"--size", "WxH", "raw input: picture size"};
const option_spec format_option{"--format", "NAME",
                                "raw input: gray, gray16le, bayer_rggb8, bayer_bggr16le,\n"
                                "..., yuv444p, yuv444p16le, or a code (RG16, Y16, ...);\n"
                                "MIPI CSI-2 packed mosaics bayer_rggb10p, bayer_grbg12p, ..."};
const option_spec stride_option{"--stride", "BYTES",
                                "packed raw input: bytes from one line to the next\n"
                                "(default: the packed line, no padding)"};

}  // namespace

// This option and the next stand outside the unnamed namespace because subcommand files list them.
// A const at namespace scope is private to its file unless declared extern first, so the header's
// declaration has to remain.
const option_spec bayer_option{"--bayer", "PATTERN",
                               "RGGB, GRBG, GBRG or BGGR: the colours of the first two\n"
                               "pixels of the first two lines of a grey input (default\n"
                               "RGGB)"};
const option_spec matrix_option{"--matrix", "M",
                                "3x3 colour matrix, nine numbers row by row separated by\n"
                                "commas (1 = unity, steps of 1/64); rows are output red,\n"
                                "green, blue, columns camera red, green, blue (default: none)"};

// Takes the list by value and appends to it, so a subcommand's own options come first. Subcommands
// that run frames pass true to gain the raw-input, threading and repeat options; module, CPU and
// help options are added in either case.
std::vector<option_spec> with_common(std::vector<option_spec> own, bool processes_frames) {
  if (processes_frames) {
    own.push_back(size_option);
    own.push_back(format_option);
    own.push_back(stride_option);
    own.push_back(threads_option);
    own.push_back(repeat_option);
  }
  own.push_back(module_option);
  own.push_back(cpu_option);
  own.push_back(help_option);
  return own;
}


// Requires exactly two positionals, the input first. The kind returned by output_kind is dropped;
// the call is made for its check alone.
io_paths input_output(const command_line& args) {
  if (args.positionals().size() != 2)
    throw usage_error(args.command() + " needs INPUT and OUTPUT (see 'tavrix-filter " +
                      args.command() + " --help')");
  io_paths io{args.positionals()[0], args.positionals()[1]};
  output_kind(io.output);  // an unknown output type fails before any work
  return io;
}

// An empty result means an ordinary image file that describes itself. Size and format must come as
// a pair, and a stride without them is refused rather than ignored.
std::optional<raw_layout> raw_layout_of(const command_line& args) {
  const auto size = args.value("--size");
  const auto format = args.value("--format");
  if (!size && !format) {
    if (args.has("--stride")) throw usage_error("--stride goes with --size and --format");
    return std::nullopt;
  }
  if (!size || !format) throw usage_error("--size and --format go together (raw input)");
  raw_layout layout;
  layout.format = *format;
  const size_t x = size->find('x');
  // For "640x480" the x is at index 3, giving "640" and "480". Without an x both numbers stay
  // empty, so that case ends in the same error as an unreadable number.
  const auto w = x == std::string::npos ? std::nullopt : parse_integer(size->substr(0, x));
  const auto h = x == std::string::npos ? std::nullopt : parse_integer(size->substr(x + 1));
  // Each side must lie in 1 .. 1048576. The upper bound also makes the narrowing to int below
  // lossless.
  if (!w || !h || *w < 1 || *h < 1 || *w > 1 << 20 || *h > 1 << 20)
    throw usage_error("--size: expected WIDTHxHEIGHT such as 640x480, got '" + *size + "'");
  layout.width = int(*w);
  layout.height = int(*h);
  if (const auto stride = args.value("--stride")) {
    const auto v = parse_integer(*stride);
    if (!v || *v < 1 || *v > 1 << 30)
      throw usage_error("--stride: expected a number of bytes, got '" + *stride + "'");
    layout.stride = *v;
  }
  // An unknown format name is reported before the input file is opened.
  check_raw_format_name(layout.format);
  return layout;
}

// Samples are brought to full scale here, so callers such as yuv2rgb must not scale them again.
raster read_input(const std::string& path, const std::optional<raw_layout>& raw) {
  raster in = read_image(path, raw);
  scale_to_full_scale(in);
  return in;
}

run_settings run_settings_of(const command_line& args) {
  run_settings s;
  s.threads = args.whole_number("--threads", 1, 1, 256);
  s.repeat = args.whole_number("--repeat", 1, 1, 100000);
  // Timing depends on the option being present, not on its value: --repeat 1 prints a report line,
  // while leaving it out runs once silently.
  s.timed = args.has("--repeat");
  return s;
}


int32_t cpu_features_of(const command_line& args) {
  const auto text = args.value("--cpu-features");
  if (!text) return detect_cpu().features;
  const auto v = parse_integer(*text, true);
  // Both the signed and the unsigned spelling of a 32-bit mask are accepted. 0xFFFFFFFF arrives as
  // 4294967295 and -1 as itself, and the two casts turn both into the same bits, -1 as int32_t.
  if (!v || *v < INT32_MIN || *v > UINT32_MAX)
    throw usage_error("--cpu-features: expected a number such as 0x400, got '" + *text + "'");
  return int32_t(uint32_t(*v));
}

// The feature bits are parsed before the module is loaded, so a malformed --cpu-features is
// reported first. require_avx2 is also told whether the bits came from the option or from
// detection.
host_setup load_host(const command_line& args) {
  host_setup h;
  h.features = cpu_features_of(args);
  h.module = std::make_unique<module_host>(args.value("--module").value_or(default_module_path()));
  require_avx2(h.features, args.has("--cpu-features"));
  return h;
}

// ---- input formats ----

uint32_t bayer_code_for(const std::string& pattern, int bytes_per_sample) {
  // The codes follow no common scheme, so they are looked up: BGGR is BA81 at 8 bits and BG16 at
  // 16, and GRBG is BA16 at 16. A sample size other than 1 selects the 16-bit column, and an
  // unknown pattern gives 0.
  struct row {
    const char* pattern;
    uint32_t code8, code16;
  };
  static constexpr row rows[] = {{"RGGB", code("RGGB"), code("RG16")},
                                 {"GRBG", code("GRBG"), code("BA16")},
                                 {"GBRG", code("GBRG"), code("GB16")},
                                 {"BGGR", code("BA81"), code("BG16")}};
  for (const row& r : rows)
    if (pattern == r.pattern) return bytes_per_sample == 1 ? r.code8 : r.code16;
  return 0;
}

// Wider than the table in bayer_code_for: "BY8 " counts as a mosaic when a raw format names it,
// though --bayer never produces it.
bool is_bayer(uint32_t c) {
  for (uint32_t b : {code("BY8 "), code("BA81"), code("RGGB"), code("GRBG"), code("GBRG"),
                     code("BA16"), code("GB16"), code("BG16"), code("RG16")})
    if (c == b) return true;
  return false;
}

// Pads short names with spaces and cuts long ones: "Y16" becomes "Y16 ". Since a longer text would
// silently lose its tail, callers check user input before coming here.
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
  // A nonzero code comes with a raw --format and already fixes pattern and depth, so --bayer is
  // not consulted in that case.
  if (in.fourcc) {
    if (!is_bayer(in.fourcc))
      throw tool_error(path + ": " + quoted(in.fourcc) + " is not a Bayer mosaic");
    return in.fourcc;
  }
  // choice limits the text to the four patterns in the table, so the 0 for an unknown pattern does
  // not come up here.
  return bayer_code_for(args.choice("--bayer", "RGGB", {"RGGB", "GRBG", "GBRG", "BGGR"}),
                        in.bytes_per_sample);
}

// Colours alternate in pairs along a line, so an odd width would end in half a pair.
void require_even_width(const std::string& path, const raster& in) {
  if (in.width % 2)
    throw tool_error(path + ": a Bayer mosaic needs an even width; this one is " +
                     std::to_string(in.width) + " pixels wide");
}

// ---- parameters ----

color_transform_params colour_params(const command_line& args) {
  color_transform_params p{};
  // Elements are fixed-point in steps of 1/64, so 64 is 1.0 and this is the identity. apply_matrix
  // stays 0 from the zero initialisation unless --matrix is given.
  const int16_t identity[9] = {64, 0, 0, 0, 64, 0, 0, 0, 64};
  std::memcpy(p.matrix, identity, sizeof identity);
  p.saturation = 1;
  if (const auto text = args.value("--matrix")) {
    const std::string bad = "--matrix: expected nine numbers separated by commas, such as "
                            "1.2,-0.1,-0.1,-0.1,1.2,-0.1,-0.1,-0.1,1.2, got '" + *text + "'";
    size_t start = 0;
    for (int i = 0; i < 9; ++i) {
      const size_t comma = text->find(',', start);
      // Elements 1 to 8 must be followed by a comma and the ninth must not be. Too few numbers
      // fail at the first missing comma, too many at the ninth element.
      if ((comma == std::string::npos) != (i == 8)) throw usage_error(bad);
      // For the ninth element comma is npos, so the length is huge and substr stops at the end of
      // the text.
      const auto v = parse_real(text->substr(start, comma - start));
      // Infinity and NaN are refused here because NaN would pass both range comparisons below and
      // then have no valid int16_t value.
      if (!v || !std::isfinite(*v)) throw usage_error(bad);
      // The product is rounded and tested as a double before narrowing, since an out-of-range
      // conversion would be undefined. For example, 1.2 gives 76.8 and becomes 77, and -0.1 gives
      // -6.4 and becomes -6.
      const double fixed = std::nearbyint(double(*v) * 64);
      if (fixed < -32768 || fixed > 32767)
        throw usage_error("--matrix: element " + std::to_string(i + 1) +
                          " is outside -512 .. 511.98");
      p.matrix[i] = int16_t(fixed);
      // After the ninth element this wraps to 0, which is harmless because the loop ends.
      start = comma + 1;
    }
    p.apply_matrix = 1;
  }
  return p;
}

// With 480 lines cut at 240, the strip 0 .. 240 gets the below flag and 240 .. 480 the above flag.
// An inner strip gets both, and a strip covering the whole frame gets 0.
uint32_t continuation_flags(const strip& s, int height) {
  return (s.first > 0 ? TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE : 0u) |
         (s.end < height ? TAVRIX_IMAGE_FLAG_CONTINUES_BELOW : 0u);
}

// ---- running and timing ----


std::vector<double> run_frames(const run_settings& run, const frame_job& job) {
  // No more workers are asked for than there are strips. The pool is built once, ahead of the
  // loop, so its construction is not part of any measured time.
  worker_pool pool(std::min(run.threads, int(job.strips.size())));
  std::vector<double> times;
  for (int r = 0; r < run.repeat; ++r) {
    // The input is restored before the clock starts, so the copy does not count as filter time.
    // The first frame still has its original input.
    if (r > 0 && job.restore_input) job.restore_input();
    const auto start = std::chrono::steady_clock::now();
    // Per-frame preparation is timed as part of the frame and finishes on the calling thread
    // before a strip task starts.
    if (job.before_strips) job.before_strips();
    pool.run(int(job.strips.size()), job.strip_task);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    // One entry per run; --repeat is at least 1, so report has a value to take the median of.
    times.push_back(took.count());
  }
  return times;
}

void report(const command_line& args, const run_settings& run, uint32_t src, uint32_t dst,
            const host_image& image, size_t strips, const std::vector<double>& times) {
  if (!run.timed) return;
  const double ms = median_ms(times);
  // Pixels divided by milliseconds times 1000 is megapixels per second: 384x256 is 98304 pixels,
  // and at 2 ms that gives 98304 / 2000, printed as 49.2. A median of 0 prints 0 instead of
  // dividing by zero.
  const double mpix = ms > 0 ? double(image.pixels()) / (ms * 1000) : 0;
  std::printf("%-16s %s -> %s  %s  threads %d  strips %zu  runs %d  median %.4f ms  %.1f "
              "Mpixel/s\n",
              args.command().c_str(), code_text(src).c_str(), code_text(dst).c_str(),
              size_text(image.width(), image.height()).c_str(), run.threads, strips, run.repeat,
              ms, mpix);
  // Flushing makes the line appear at once even when standard output is a pipe or a file, where it
  // would otherwise wait in the buffer.
  std::fflush(stdout);
}

// The getter of the matrix family looks at the source only; the filter it
// hands out writes three destination formats per source depth.
bool matrix_filter_writes(bool deep, uint32_t dst) {
  // The two sets do not overlap, so a destination code accepted for one depth is refused for the
  // other: RGB4 is true for 8-bit sources and false for 16-bit ones.
  return deep ? dst == code("RGB6") || dst == code("YUGp") || dst == code("YUfp")
              : dst == code("RGB3") || dst == code("RGB4") || dst == code("YU8p");
}

}  // namespace tavrix::tool
