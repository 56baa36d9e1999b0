// SPDX-License-Identifier: MIT
#include "cli/command_support.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host/tool_error.h"

namespace tavrix::tool {
namespace {

// ---- options shared by the subcommands ----

const option_def module_option{"--module", "PATH",
                                "module to load (default: the one built beside this\n"
                                "program, else the installed one)"};
const option_def cpu_option{"--cpu-features", "BITS",
                             "capability bits handed to the getters instead of the\n"
                             "detected ones (0x400: AVX2 and FMA)"};
const option_def help_option{"--help", nullptr, "this text (also -h)"};
const option_def threads_option{"--threads", "N",
                                 "convert N horizontal strips concurrently; the result\n"
                                 "equals one call on the whole frame (default 1)", 1, 256};
const option_def repeat_option{"--repeat", "N",
                                "run N times and print the median time and Mpixel/s", 1,
                                100000};
const option_def png_compression_option{
    "--png-compression", "N",
    "zlib level of PNG output: 0 stored, 1 fastest (default),\n9 smallest", 0, 9};
const option_def crop_option{"--crop", "X,Y,W,H",
                              "use only the W x H pixels from column X, line Y of the\n"
                              "input (a mosaic keeps its colours: --bayer and --format\n"
                              "describe the whole file)"};
const option_def size_option{"--size", "WxH", "raw input: picture size"};
const option_def format_option{"--format", "NAME",
                                "raw input: gray, gray16le, bayer_rggb8, bayer_bggr16le,\n"
                                "..., yuv444p, yuv444p16le, or a code (RG16, Y16, ...);\n"
                                "MIPI CSI-2 packed mosaics bayer_rggb10p, bayer_grbg12p, ..."};
const option_def stride_option{"--stride", "BYTES",
                                "packed raw input: bytes from one line to the next\n"
                                "(default: the packed line, no padding)"};

}  // namespace

// Defined outside the unnamed namespace because the header declares it extern for other
// subcommands. A const object at namespace scope has internal linkage by default, so that earlier
// declaration is what makes it visible to the linker.
const option_def bayer_option{"--bayer", "PATTERN",
                               "RGGB, GRBG, GBRG or BGGR: the colours of the first two\n"
                               "pixels of the first two lines of a grey input (default\n"
                               "RGGB)"};
const option_def matrix_option{"--matrix", "M",
                                "3x3 colour matrix, nine numbers row by row separated by\n"
                                "commas (1 = unity, steps of 1/64); rows are output red,\n"
                                "green, blue, columns camera red, green, blue (default: none)"};

// Takes the list by value, so the shared options are appended to a copy and the subcommand's own
// come first, with --help last.
std::vector<option_def> with_common(std::vector<option_def> own, bool processes_frames) {
  if (processes_frames) {
    own.push_back(size_option);
    own.push_back(format_option);
    own.push_back(stride_option);
    own.push_back(threads_option);
    own.push_back(repeat_option);
    own.push_back(crop_option);
    own.push_back(png_compression_option);
  }
  own.push_back(module_option);
  own.push_back(cpu_option);
  own.push_back(help_option);
  return own;
}


io_paths input_output(const command_line& args) {
  if (args.positionals().size() != 2)
    throw usage_error(args.command() + " needs INPUT and OUTPUT (see 'tavrix-filter " +
                      args.command() + " --help')");
  io_paths io;
  io.input = args.positionals()[0];
  io.output = args.positionals()[1];
  output_kind(io.output);  // an unknown output type fails before any work
  // Only the text of --crop is checked here; whether the box fits is known once the picture has
  // been read, in crop_input.
  io.crop = crop_of(args);
  // The struct's own default is passed as the fallback, so leaving the option out keeps it.
  io.written.png_compression = args.whole_number("--png-compression", io.written.png_compression);
  return io;
}

// Returns nothing when neither --size nor --format is given, which means a picture file. One
// without the other is a usage error, and so is a --stride without both.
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
  // Without an x both halves become empty here. The test matters for the height, since npos + 1
  // wraps to 0 and the whole text would be parsed. For 640x480, x is 3 and the halves are 640 and
  // 480.
  const auto w = x == std::string::npos ? std::nullopt : parse_integer(size->substr(0, x));
  const auto h = x == std::string::npos ? std::nullopt : parse_integer(size->substr(x + 1));
  // Each side is limited to 1048576, so the conversions to int below lose nothing; the product of
  // two such sides can still exceed 32 bits.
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
  // The format name is checked along with the other options, ahead of any reading of the file.
  check_raw_format_name(layout.format);
  return layout;
}

raster read_input(const std::string& path, const std::optional<raw_layout>& raw,
                  bool to_full_scale) {
  raster in = read_image(path, raw);
  // dropped_alpha serves both as the flag and as the text of the note. The note goes to stderr
  // because the picture itself may be written to standard output.
  if (in.dropped_alpha)
    std::fprintf(stderr, "tavrix-filter: note: %s: the alpha channel of this %s %s is dropped\n",
                 path.c_str(), in.dropped_alpha, in.container);
  if (to_full_scale) scale_to_full_scale(in);
  return in;
}

raster read_input(const io_paths& io, const std::optional<raw_layout>& raw, bool to_full_scale) {
  // Scaling comes before cropping, and the crop is applied to the raster in place, so callers of
  // this overload see only the cropped size.
  raster in = read_input(io.input, raw, to_full_scale);
  crop_input(io, in);
  return in;
}

void crop_input(const io_paths& io, raster& in) {
  if (!io.crop) return;
  const crop_box& c = *io.crop;
  // The sums are formed in 64 bits so that they cannot wrap. In a picture 640 wide, column 600
  // with width 40 reaches exactly 640 and passes, while width 41 is refused.
  if (int64_t(c.x) + c.width > in.width || int64_t(c.y) + c.height > in.height)
    throw tool_error("--crop " + std::to_string(c.x) + "," + std::to_string(c.y) + "," +
                     std::to_string(c.width) + "," + std::to_string(c.height) +
                     " reaches beyond " + input_is(io.input, in));
  crop_raster(in, c.x, c.y, c.width, c.height);
}

std::optional<crop_box> crop_of(const command_line& args) {
  const auto text = args.value("--crop");
  if (!text) return std::nullopt;
  long long v[4];
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t comma = text->find(',', start);
    // A comma has to follow each of the first three numbers and must not follow the fourth.
    // "0,0,640" fails at the third number, where the comma is missing, and "0,0,640,480,5" at the
    // fourth, where there is one too many. For the last number the huge count passed to substr
    // simply means up to the end.
    const auto n = (comma == std::string::npos) != (i == 3)
                       ? std::nullopt
                       : parse_integer(text->substr(start, comma - start));
    // Column and line may be 0, but width and height start at 1. The upper limit of 1048576 keeps
    // the int conversions at the end exact.
    if (!n || *n < (i < 2 ? 0 : 1) || *n > (1 << 20))
      throw usage_error("--crop: expected X,Y,WIDTH,HEIGHT such as 0,0,640,480 (whole numbers, "
                        "width and height at least 1), got '" + *text + "'");
    v[i] = *n;
    start = comma + 1;
  }
  return crop_box{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
}

run_settings run_settings_of(const command_line& args) {
  run_settings s;
  s.threads = args.whole_number("--threads", 1);
  s.repeat = args.whole_number("--repeat", 1);
  // Timing depends on the option being present, not on its value, so --repeat 1 still prints a
  // report.
  s.timed = args.has("--repeat");
  return s;
}


int32_t cpu_features_of(const command_line& args) {
  const auto text = args.value("--cpu-features");
  if (!text) return detect_cpu().features;
  const auto v = parse_integer(*text, true);
  // Accepts both the signed and the unsigned reading of a 32-bit mask, so -1 and 0xffffffff are
  // both in range.
  if (!v || *v < INT32_MIN || *v > UINT32_MAX)
    throw usage_error("--cpu-features: expected a number such as 0x400, got '" + *text + "'");
  // Going through uint32_t keeps the bit pattern: 0x80000000 becomes the most negative int32_t
  // instead of being refused for its top bit.
  return int32_t(uint32_t(*v));
}

host_setup load_host(const command_line& args) {
  host_setup h;
  h.features = cpu_features_of(args);
  h.module = std::make_unique<module_host>(args.value("--module").value_or(default_module_path()));
  // Runs after the features are settled and the module is loaded, as it needs both; the last
  // argument tells it whether the bits came from the user or from detection.
  require_avx2(*h.module, h.features, args.has("--cpu-features"));
  return h;
}

// ---- input formats ----

// The first code of the public header's Bayer table with this layout and
// depth.
uint32_t bayer_code_for(const std::string& pattern, int bytes_per_sample) {
  // One byte per sample looks for 8-bit entries and two bytes for 16-bit ones, so entries of other
  // depths never match. No match gives 0.
  for (const tavrix_bayer_code& b : tavrix_bayer_codes)
    if (pattern == b.layout && b.bits_per_sample == 8 * bytes_per_sample) return b.fourcc;
  return 0;
}

std::string bayer_layout(uint32_t mosaic) {
  for (const tavrix_bayer_code& b : tavrix_bayer_codes)
    if (b.fourcc == mosaic) return b.layout;
  return "";
}

uint32_t code_of(std::string text) {
  // Short names are padded with spaces and longer ones cut to four characters, so "Y16" becomes
  // "Y16 " and the four indexes below are always valid.
  text.resize(4, ' ');
  return TAVRIX_FOURCC(text[0], text[1], text[2], text[3]);
}

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// The mosaic's code: named by a raw --format, else --bayer and the depth.
// The layout of a mosaic cropped at (x, y): an odd x swaps the columns of
// the 2 x 2 repeat, an odd y its lines.
uint32_t cropped_mosaic(uint32_t mosaic, const std::optional<crop_box>& crop, int bytes_per_sample) {
  // Even offsets move by whole 2 x 2 repeats, so the code stays exactly as it was, without a trip
  // through the table.
  if (!crop || (crop->x % 2 == 0 && crop->y % 2 == 0)) return mosaic;
  std::string layout = bayer_layout(mosaic);
  // The four letters are the top pair followed by the bottom pair. From RGGB, an odd x gives GRBG
  // and an odd y gives GBRG; with both odd, the two swaps follow one another and give BGGR.
  if (crop->x % 2) {
    std::swap(layout[0], layout[1]);
    std::swap(layout[2], layout[3]);
  }
  if (crop->y % 2) {
    std::swap(layout[0], layout[2]);
    std::swap(layout[1], layout[3]);
  }
  return bayer_code_for(layout, bytes_per_sample);
}

decltype(write_options::encoding) mosaic_light(const raster& in, bool camera) {
  // PNG stores gamma times 100000, so 100000 is linear and 0 here stands for no statement. A
  // 16-bit file that says nothing counts as linear, but with a stored 45455 it counts as
  // display-referred despite its depth.
  const bool linear = camera || in.png_gamma == 100000 || (in.png_gamma == 0 && in.file_bits > 8);
  return linear ? write_options::encoding::linear : write_options::encoding::display;
}

std::string crop_layout_note(const command_line& args) {
  const std::optional<crop_box> crop = crop_of(args);
  // Joining the two numbers with OR leaves the lowest bit set if either is odd: 3 and 2 give 3, so
  // there is a note, while 2 and 4 give 6 and there is none.
  if (!crop || ((crop->x | crop->y) & 1) == 0) return "";
  return ", as --crop " + std::to_string(crop->x) + "," + std::to_string(crop->y) + " leaves it";
}

// The mosaic's code: named by a raw --format, else --bayer and the depth;
// both describe the file, before any --crop.
uint32_t mosaic_code(const command_line& args, const raster& in, const std::string& path) {
  if (in.planes != 1 || in.channels != 1)
    throw tool_error(input_is(path, in) + "; " + args.command() + " reads a grey Bayer mosaic");
  uint32_t mosaic = 0;
  if (in.fourcc) {
    if (!is_bayer(in.fourcc))
      throw tool_error(path + ": " + quoted(in.fourcc) + " is not a Bayer mosaic");
    const auto bayer = args.value("--bayer");
    const auto format = args.value("--format");
    // A --bayer that agrees with the file is accepted. The comparison uses the layout before
    // cropping, because both options describe the whole file.
    if (bayer && *bayer != bayer_layout(in.fourcc))
      throw usage_error(
          "--bayer " + *bayer + " contradicts " +
          (format ? "--format " + *format + ", which is a " + bayer_layout(in.fourcc) +
                        " mosaic; give one of them"
                  : "the camera raw file " + path + ", whose mosaic is " +
                        bayer_layout(in.fourcc) + "; leave --bayer out"));
    mosaic = in.fourcc;
  } else {
    mosaic = bayer_code_for(args.choice("--bayer", "RGGB", {"RGGB", "GRBG", "GBRG", "BGGR"}),
                            in.bytes_per_sample);
  }
  // The crop is applied last, for either source of the code, so the result describes the pixels
  // that remain after --crop.
  return cropped_mosaic(mosaic, crop_of(args), in.bytes_per_sample);
}

std::string input_is(const std::string& path, const raster& in, const char* grey_as) {
  const std::string what = describe(in, grey_as);
  // rfind with position 0 tests only the start of the text, so "8-" and "11-" take "an" while
  // "16-" takes "a".
  const bool vowel = what.rfind("8-", 0) == 0 || what.rfind("11-", 0) == 0;  // "an eight"
  return path + ": " + (vowel ? "an " : "a ") + what + " of " + size_text(in.width, in.height);
}

// Returns silently when the size fits; otherwise throws one message made of what the input is,
// what is needed and, where cropping can help, the option to use.
void require_size(const std::string& path, const raster& in, const size_rule& rule) {
  const bool large = in.width >= rule.min_width && in.height >= rule.min_height;
  const bool even = (!rule.even_width || in.width % 2 == 0) && (!rule.even_height || in.height % 2 == 0);
  if (large && even) return;
  std::string need = rule.what + " needs at least " + std::to_string(rule.min_width) + " x " +
                     std::to_string(rule.min_height);
  if (rule.even_width && rule.even_height)
    need += ", an even width and an even height";
  else if (rule.even_width)
    need += " and an even width";
  std::string hint;
  // A picture below the minimum gets no hint, as no crop can enlarge it. Clearing the lowest bit
  // rounds down to even: 641x480 with an even width required suggests --crop 0,0,640,480.
  if (large)  // an odd size: one line or column less fits
    hint = "; use --crop 0,0," + std::to_string(rule.even_width ? in.width & ~1 : in.width) + "," +
           std::to_string(rule.even_height ? in.height & ~1 : in.height);
  throw tool_error(input_is(path, in, rule.grey_as) + "; " + need + hint);
}

void require_even_width(const std::string& path, const raster& in) {
  // Only the width has to be even; an odd height passes from 3 lines up.
  require_size(path, in, {"a Bayer mosaic", 2, 2, true, false, "Bayer"});
}

// ---- parameters ----

color_transform_params colour_params(const command_line& args) {
  color_transform_params p{};
  // The elements are in steps of 1/64, so 64 stands for 1.0 and this matrix leaves colours
  // unchanged.
  const int16_t identity[9] = {64, 0, 0, 0, 64, 0, 0, 0, 64};
  std::memcpy(p.matrix, identity, sizeof identity);
  p.saturation = 1;
  if (const auto text = args.value("--matrix")) {
    const std::string bad = "--matrix: expected nine numbers separated by commas, such as "
                            "1.2,-0.1,-0.1,-0.1,1.2,-0.1,-0.1,-0.1,1.2, got '" + *text + "'";
    size_t start = 0;
    for (int i = 0; i < 9; ++i) {
      const size_t comma = text->find(',', start);
      // Same comma rule as in crop_of: exactly eight commas, with none after the ninth number.
      if ((comma == std::string::npos) != (i == 8)) throw usage_error(bad);
      const auto v = parse_real(text->substr(start, comma - start));
      // Not-a-number has to be caught here, since it compares false with both limits below and
      // would reach the integer conversion.
      if (!v || !std::isfinite(*v)) throw usage_error(bad);
      // Rounding comes before the range test, so the test sees the value that will be stored. 1.2
      // becomes 76.8 and then 77, and -0.1 becomes -6; 512 would give 32768, one more than int16_t
      // holds.
      const double fixed = std::nearbyint(double(*v) * 64);
      if (fixed < -32768 || fixed > 32767)
        throw usage_error("--matrix: element " + std::to_string(i + 1) +
                          " is outside -512 .. 511.98");
      p.matrix[i] = int16_t(fixed);
      start = comma + 1;
    }
    // Set only once all nine elements have been accepted, and also for a matrix typed in as the
    // identity.
    p.apply_matrix = 1;
  }
  return p;
}

uint32_t continuation_flags(const strip& s, int height) {
  // A strip that covers the whole height gets neither flag, and one in the middle gets both.
  return (s.first > 0 ? TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE : 0u) |
         (s.end < height ? TAVRIX_IMAGE_FLAG_CONTINUES_BELOW : 0u);
}

// ---- running and timing ----


std::vector<double> run_frames(const run_settings& run, const frame_job& job) {
  // The pool never has more workers than strips. It is built once, ahead of the loop, so creating
  // it is not part of any measured time.
  worker_pool pool(std::min(run.threads, int(job.strips.size())));
  std::vector<double> times;
  for (int r = 0; r < run.repeat; ++r) {
    // Restoring comes before the clock is read, so a job that changes its input can be repeated
    // without the copy counting as work.
    if (r > 0 && job.restore_input) job.restore_input();
    // The steady clock never goes backwards, so a change of system time cannot distort a
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    if (job.before_strips) job.before_strips();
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
  // Pixels per microsecond equal megapixels per second: 1920x1080 is 2073600 pixels, and 4 ms
  // gives 518.4. A median of 0 reports 0 rather than dividing by it.
  const double mpix = ms > 0 ? double(image.pixels()) / (ms * 1000) : 0;
  // The picture may be on standard output; the figures then go to stderr.
  FILE* to = args.positionals().size() == 2 && args.positionals()[1] == "-" ? stderr : stdout;
  std::fprintf(to, "%-16s %s -> %s  %s  threads %d  strips %zu  runs %d  median %.4f ms  %.1f "
              "Mpixel/s\n",
              args.command().c_str(), code_text(src).c_str(), code_text(dst).c_str(),
              size_text(image.width(), image.height()).c_str(), run.threads, strips, run.repeat,
              ms, mpix);
  std::fflush(to);
}

// The getter of the matrix family looks at the source only; the filter it
// hands out writes three destination formats per source depth.
bool matrix_filter_writes(bool deep, uint32_t dst) {
  // Each depth has its own three formats and the lists do not overlap, so a deep source with RGB3,
  // or a shallow one with RGB6, is answered with false.
  return deep ? dst == code("RGB6") || dst == code("YUGp") || dst == code("YUfp")
              : dst == code("RGB3") || dst == code("RGB4") || dst == code("YU8p");
}

}  // namespace tavrix::tool
