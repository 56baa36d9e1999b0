// SPDX-License-Identifier: MIT
#include "image_files.h"

#include <fcntl.h>
#include <png.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "packed_raw.h"
#include "tiff_files.h"
#include "tool_error.h"

namespace tavrix::tool {
namespace {

// Decoded images are limited to 2^28 samples per plane: far above any
// camera frame, far below what would overflow the 32-bit records.
constexpr int64_t max_samples = int64_t(1) << 28;

std::string system_error() { return std::strerror(errno); }

using file_handle = std::unique_ptr<FILE, int (*)(FILE*)>;

file_handle open_input(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw tool_error(path + ": cannot open: " + system_error());
  return file_handle(f, std::fclose);
}

// Appends up to `limit` more bytes (all that is left by default).
void read_more(const std::string& path, FILE* f, std::vector<uint8_t>& bytes,
               size_t limit = SIZE_MAX) {
  uint8_t chunk[1 << 16];
  while (limit > 0) {
    const size_t n = std::fread(chunk, 1, std::min(sizeof chunk, limit), f);
    bytes.insert(bytes.end(), chunk, chunk + n);
    limit -= n;
    if (n == 0) break;
  }
  if (std::ferror(f)) throw tool_error(path + ": cannot read: " + system_error());
}

void check_dimensions(const std::string& path, int64_t width, int64_t height, int64_t channels) {
  if (width <= 0 || height <= 0)
    throw tool_error(path + ": the image has no pixels (" + std::to_string(width) + "x" +
                     std::to_string(height) + ")");
  if (width > max_samples || height > max_samples || width * height * channels > max_samples)
    throw tool_error(path + ": the image is too large (" + std::to_string(width) + "x" +
                     std::to_string(height) + ")");
}

// ---- raw ----

struct raw_format {
  const char* name;
  uint32_t fourcc;  // 0: grey, meaning left to the command
  int planes;
  int bytes_per_sample;
  int packed_bits = 0;  // 10 or 12: MIPI CSI-2 packed lines, unpacked to u16
};

constexpr raw_format raw_formats[] = {
    {"gray", 0, 1, 1},
    {"gray16le", 0, 1, 2},
    {"bayer_rggb8", code("RGGB"), 1, 1},
    {"bayer_grbg8", code("GRBG"), 1, 1},
    {"bayer_gbrg8", code("GBRG"), 1, 1},
    {"bayer_bggr8", code("BA81"), 1, 1},
    {"bayer_rggb16le", code("RG16"), 1, 2},
    {"bayer_grbg16le", code("BA16"), 1, 2},
    {"bayer_gbrg16le", code("GB16"), 1, 2},
    {"bayer_bggr16le", code("BG16"), 1, 2},
    {"bayer_rggb10p", code("RG16"), 1, 2, 10},
    {"bayer_grbg10p", code("BA16"), 1, 2, 10},
    {"bayer_gbrg10p", code("GB16"), 1, 2, 10},
    {"bayer_bggr10p", code("BG16"), 1, 2, 10},
    {"bayer_rggb12p", code("RG16"), 1, 2, 12},
    {"bayer_grbg12p", code("BA16"), 1, 2, 12},
    {"bayer_gbrg12p", code("GB16"), 1, 2, 12},
    {"bayer_bggr12p", code("BG16"), 1, 2, 12},
    {"yuv444p", code("YU8p"), 3, 1},
    {"yuv444p16le", code("YUGp"), 3, 2},
};

// The module's codes whose layout is one plain sample per pixel and plane.
constexpr uint32_t raw_codes[] = {
    code("BY8 "), code("BA81"), code("RGGB"), code("GRBG"), code("GBRG"),
    code("BA16"), code("GB16"), code("BG16"), code("RG16"), code("Y800"),
    code("Y16 "), code("YU8p"), code("YUGp"),
};

std::optional<raw_format> find_raw_format(const std::string& name) {
  for (const raw_format& f : raw_formats)
    if (name == f.name) return f;
  std::string padded = name;
  if (padded.size() == 3) padded += ' ';  // "Y16" for "Y16 "
  if (padded.size() != 4) return std::nullopt;
  const uint32_t c = TAVRIX_FOURCC(padded[0], padded[1], padded[2], padded[3]);
  for (uint32_t known : raw_codes)
    if (known == c) {
      const format_info& f = *find_format(c);
      return raw_format{"", c, f.planes, f.bytes_per_sample};
    }
  return std::nullopt;
}

// A packed RAW10/RAW12 frame holds whole pixel groups per line, lines
// `stride` bytes apart (at least the packed line; 0: unpadded).
int64_t packed_stride(const std::string& path, const raw_layout& layout, int bits) {
  const int group = packed_group_pixels(bits);
  if (layout.width % group)
    throw tool_error(path + ": " + layout.format + " lines hold whole groups of " +
                     std::to_string(group) + " pixels; the width " + std::to_string(layout.width) +
                     " is not a multiple of " + std::to_string(group));
  const int64_t line = packed_line_bytes(layout.width, bits);
  if (layout.stride && layout.stride < line)
    throw tool_error(path + ": --stride " + std::to_string(layout.stride) + " is shorter than a " +
                     std::to_string(layout.width) + "-pixel " + layout.format + " line (" +
                     std::to_string(line) + " bytes)");
  return layout.stride ? layout.stride : line;
}

int64_t raw_bytes_needed(const std::string& path, const raw_layout& layout) {
  const raw_format f = *find_raw_format(layout.format);
  if (f.packed_bits) return packed_stride(path, layout, f.packed_bits) * layout.height;
  if (layout.stride)
    throw usage_error("--stride: only the packed formats (bayer_rggb10p, ...) take a line "
                      "stride");
  return int64_t(layout.width) * layout.height * f.planes * f.bytes_per_sample;
}

void check_raw_size(const std::string& path, const raw_layout& layout, int64_t have) {
  const int64_t need = raw_bytes_needed(path, layout);
  if (have != need)
    throw tool_error(path + ": size mismatch: " + std::to_string(layout.width) + "x" +
                     std::to_string(layout.height) + " " + layout.format + " needs " +
                     std::to_string(need) + " bytes, the file has " + std::to_string(have));
}

// A regular file's size is checked before anything is read.
std::vector<uint8_t> read_raw_bytes(const std::string& path, FILE* f, const raw_layout& layout) {
  check_dimensions(path, layout.width, layout.height, 1);
  struct stat st {};
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) check_raw_size(path, layout, st.st_size);
  std::vector<uint8_t> bytes;
  read_more(path, f, bytes, size_t(raw_bytes_needed(path, layout)) + 1);
  check_raw_size(path, layout, int64_t(bytes.size()));
  return bytes;
}

raster read_raw(const std::string& path, const std::vector<uint8_t>& bytes,
                const raw_layout& layout) {
  const raw_format f = *find_raw_format(layout.format);
  check_dimensions(path, layout.width, layout.height, 1);
  raster r;
  r.width = layout.width;
  r.height = layout.height;
  r.planes = f.planes;
  r.bytes_per_sample = f.bytes_per_sample;
  r.fourcc = f.fourcc;
  r.max_value = full_scale(r.bytes_per_sample);
  r.file_bits = 8 * r.bytes_per_sample;
  check_raw_size(path, layout, int64_t(bytes.size()));
  if (f.packed_bits) {
    const std::vector<uint16_t> samples = unpack_frame(
        bytes.data(), r.width, r.height, packed_stride(path, layout, f.packed_bits), f.packed_bits);
    r.samples.resize(samples.size() * 2);
    std::memcpy(r.samples.data(), samples.data(), r.samples.size());
    r.max_value = (1 << f.packed_bits) - 1;
    r.file_bits = f.packed_bits;
    return r;
  }
  r.samples = bytes;
  return r;
}

// ---- PGM / PPM ----

uint32_t sample_at(const raster& r, size_t i) {
  if (r.bytes_per_sample == 1) return r.samples[i];
  uint16_t v;
  std::memcpy(&v, &r.samples[2 * i], 2);
  return v;
}

int bits_of(int max_value) {
  int bits = 1;
  while (bits < 16 && (1 << bits) - 1 < max_value) ++bits;
  return bits;
}

size_t sample_count(const raster& r) { return r.samples.size() / size_t(r.bytes_per_sample); }

// A sample above the declared maximum has no meaning on the file's scale.
void check_max_value(const std::string& path, const raster& r) {
  if (r.max_value == full_scale(r.bytes_per_sample)) return;
  for (size_t i = 0, n = sample_count(r); i < n; ++i)
    if (sample_at(r, i) > uint32_t(r.max_value))
      throw tool_error(path + ": sample " + std::to_string(sample_at(r, i)) + " at pixel " +
                       std::to_string(i / size_t(r.channels)) + " exceeds the file's maxval " +
                       std::to_string(r.max_value));
}

struct pnm_cursor {
  const std::vector<uint8_t>& bytes;
  size_t pos = 2;

  void skip_blanks_and_comments() {
    while (pos < bytes.size()) {
      if (bytes[pos] == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      } else if (std::isspace(bytes[pos])) {
        ++pos;
      } else {
        return;
      }
    }
  }

  // A decimal field of the header, or -1 when there is none.
  int64_t number() {
    skip_blanks_and_comments();
    int64_t v = -1;
    while (pos < bytes.size() && std::isdigit(bytes[pos]) && v < (int64_t(1) << 32))
      v = (v < 0 ? 0 : v * 10) + (bytes[pos++] - '0');
    return v;
  }
};

raster read_pnm(const std::string& path, const std::vector<uint8_t>& bytes) {
  const bool colour = bytes[1] == '6';
  pnm_cursor in{bytes};
  const int64_t width = in.number(), height = in.number(), maxval = in.number();
  if (width < 0 || height < 0 || maxval < 0 || in.pos >= bytes.size() ||
      !std::isspace(bytes[in.pos]))
    throw tool_error(path + ": malformed PGM/PPM header");
  if (maxval < 1 || maxval > 65535)
    throw tool_error(path + ": PGM/PPM maxval " + std::to_string(maxval) +
                     " is outside 1..65535");
  ++in.pos;  // the one blank that ends the header
  raster r;
  r.max_value = int(maxval);
  r.container = colour ? "PPM" : "PGM";
  r.channels = colour ? 3 : 1;
  check_dimensions(path, width, height, r.channels);
  r.width = int(width);
  r.height = int(height);
  r.bytes_per_sample = maxval > 255 ? 2 : 1;
  const size_t need = size_t(width * height * r.channels * r.bytes_per_sample);
  const size_t have = bytes.size() - in.pos;
  if (have < need)
    throw tool_error(path + ": truncated " + (colour ? "PPM" : "PGM") + ": the header announces " +
                     std::to_string(width) + "x" + std::to_string(height) + ", which needs " +
                     std::to_string(need) + " bytes of pixels, the file holds " +
                     std::to_string(have));
  r.samples.assign(bytes.begin() + long(in.pos), bytes.begin() + long(in.pos + need));
  if (r.bytes_per_sample == 2)  // PGM/PPM samples are big-endian
    for (size_t i = 0; i < need; i += 2) std::swap(r.samples[i], r.samples[i + 1]);
  check_max_value(path, r);
  r.file_bits = bits_of(r.max_value);
  return r;
}

// ---- PNG ----

// libpng reports errors by longjmp; the message lands here.
struct png_context {
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
  FILE* out = nullptr;
  char error[200] = "";
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<png_context*>(png_get_error_ptr(png));
  std::snprintf(ctx->error, sizeof ctx->error, "%s", message);
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep out, size_t n) {
  auto* ctx = static_cast<png_context*>(png_get_io_ptr(png));
  if (ctx->size - ctx->pos < n) png_error(png, "the file ends early");
  std::memcpy(out, ctx->data + ctx->pos, n);
  ctx->pos += n;
}

// No file may make the reader allocate much more than the picture it
// describes: pictures no wider or higher than the sample cap, no chunk
// (nor the decompressed text of one) above a small bound, and few
// ancillary chunks kept. The chunk bound alone is not enough: libpng only
// warns about a chunk above it and still allocates the length the chunk's
// header claims, so a 141-byte file whose text chunk claims 2 GB made it
// allocate 2 GB before the file turned out to end. The ancillary chunks
// whose contents libpng allocates by their claimed length (text, profiles,
// suggested palettes, calibration, Exif) mean nothing to the samples read
// here: they are skipped unread, through a small buffer.
constexpr png_alloc_size_t max_png_chunk_bytes = png_alloc_size_t(1) << 20;
constexpr png_uint_32 max_png_ancillary_chunks = 128;
constexpr png_byte skipped_png_chunks[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0pCAL\0sCAL\0eXIf";

void limit_png_reading(png_structp png) {
  png_set_user_limits(png, png_uint_32(max_samples), png_uint_32(max_samples));
  png_set_chunk_malloc_max(png, max_png_chunk_bytes);
  png_set_chunk_cache_max(png, max_png_ancillary_chunks);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, skipped_png_chunks,
                              int(sizeof skipped_png_chunks / 5));
}

// The bits of each sample that carry data, by the sBIT chunk: used only
// when it names one count for every colour channel below the depth of a
// grey or RGB picture (PNG stores such samples scaled up to the full depth).
int significant_bits(png_structp png, png_infop info, int colour, int depth) {
  png_color_8p sbit = nullptr;
  if (colour == PNG_COLOR_TYPE_PALETTE || !png_get_sBIT(png, info, &sbit) || !sbit) return depth;
  const int bits = (colour & PNG_COLOR_MASK_COLOR) ? sbit->red : sbit->gray;
  if ((colour & PNG_COLOR_MASK_COLOR) && (sbit->green != bits || sbit->blue != bits)) return depth;
  return bits >= 1 && bits < depth ? bits : depth;
}

// Grey or RGB, 8 or 16 bits: palettes are expanded, alpha is dropped, small
// grey depths are widened to 8 bits; samples come out in host byte order.
// Only trivially destructible locals live here, since libpng leaves this
// frame by longjmp; `rows` and `r` belong to the caller.
bool decode_png(png_context* ctx, raster* r, std::vector<png_bytep>* rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, ctx, png_fail, png_quiet);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(ctx->error, sizeof ctx->error, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, ctx, png_read_memory);
  limit_png_reading(png);
  png_read_info(png, info);
  const int colour = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // Expanding a palette turns its transparency (tRNS) into alpha too; the
  // filters take grey or RGB, so alpha goes and the caller says so.
  const bool palette_alpha =
      colour == PNG_COLOR_TYPE_PALETTE && png_get_valid(png, info, PNG_INFO_tRNS);
  if ((colour & PNG_COLOR_MASK_ALPHA) || palette_alpha) {
    png_set_strip_alpha(png);
    r->dropped_alpha = colour == PNG_COLOR_TYPE_GRAY_ALPHA ? "grey+alpha"
                       : palette_alpha                    ? "palette with transparency"
                                                          : "RGBA";
  }
  if (depth == 16) png_set_swap(png);
  const int significant = significant_bits(png, info, colour, depth);
  if (significant < depth) {
    png_color_8 shift{};
    shift.red = shift.green = shift.blue = shift.gray = png_byte(significant);
    png_set_shift(png, &shift);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int64_t width = png_get_image_width(png, info);
  const int64_t height = png_get_image_height(png, info);
  const int channels = png_get_channels(png, info);
  const int bytes = png_get_bit_depth(png, info) / 8;
  if ((channels != 1 && channels != 3) || (bytes != 1 && bytes != 2) ||
      width * height * channels > max_samples) {
    std::snprintf(ctx->error, sizeof ctx->error, "unsupported layout (%lldx%lld, %d channels)",
                  static_cast<long long>(width), static_cast<long long>(height), channels);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  r->width = int(width);
  r->height = int(height);
  r->channels = channels;
  r->bytes_per_sample = bytes;
  r->max_value = significant < depth ? (1 << significant) - 1 : full_scale(bytes);
  r->container = "PNG";
  png_fixed_point gamma = 0;
  r->png_gamma = png_get_gAMA_fixed(png, info, &gamma) ? int(gamma) : 0;
  r->file_bits = colour == PNG_COLOR_TYPE_PALETTE ? 8 : significant < depth ? significant : depth;
  r->samples.resize(size_t(width * height * channels * bytes));
  rows->resize(size_t(height));
  for (int64_t y = 0; y < height; ++y)
    (*rows)[size_t(y)] = r->samples.data() + y * width * channels * bytes;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);  // checks the chunks after the pixels too
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

raster read_png(const std::string& path, const std::vector<uint8_t>& bytes) {
  png_context ctx;
  ctx.data = bytes.data();
  ctx.size = bytes.size();
  raster r;
  std::vector<png_bytep> rows;
  if (!decode_png(&ctx, &r, &rows)) throw tool_error(path + ": broken PNG file: " + ctx.error);
  return r;
}

// How PNG files are compressed at each level. Measured on 48-Mpixel camera
// frames: in a Bayer mosaic the pixel to the left and the one above have
// other colours, so no PNG filter predicts it and filtering only costs time
// (and even grows 16-bit files); pictures, 8- or 16-bit, grey or RGB,
// shrink by a fifth (16-bit RGB) to three quarters (8-bit RGB) with the
// "sub" filter. zlib's run-length strategy then compresses as well as level
// 6 does, several times faster. The slowest levels try every filter per
// line as libpng does by default.
struct png_method {
  int filters, strategy;
};

png_method png_method_for(int level, bool mosaic) {
  const int plain = mosaic ? PNG_FILTER_NONE : PNG_FILTER_SUB;
  if (level == 0) return {PNG_FILTER_NONE, Z_DEFAULT_STRATEGY};
  if (level <= 3) return {plain, Z_RLE};
  if (level <= 6) return {plain, Z_DEFAULT_STRATEGY};
  return {PNG_ALL_FILTERS, Z_FILTERED};
}

bool encode_png(png_context* ctx, const raster* r, const write_options* options) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, ctx, png_fail, png_quiet);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(ctx->error, sizeof ctx->error, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, ctx->out);
  png_set_IHDR(png, info, png_uint_32(r->width), png_uint_32(r->height), 8 * r->bytes_per_sample,
               r->channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const png_method method = png_method_for(options->png_compression, is_bayer(r->fourcc));
  png_set_compression_level(png, options->png_compression);
  png_set_compression_strategy(png, method.strategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, method.filters);
  png_set_compression_buffer_size(png, 1 << 20);
  if (options->significant_bits > 0 && options->significant_bits < 8 * r->bytes_per_sample) {
    png_color_8 bits{};
    bits.red = bits.green = bits.blue = bits.gray = png_byte(options->significant_bits);
    png_set_sBIT(png, info, &bits);
  }
  if (options->encoding != write_options::encoding::unstated) {
    const bool linear = options->encoding == write_options::encoding::linear;
    png_set_gAMA_fixed(png, info, linear ? PNG_FP_1 : 45455);  // 1.0 or 1 / 2.2
    // sRGB / BT.709 primaries and D65 white, in units of 1/100000.
    png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
  }
  png_write_info(png, info);
  if (r->bytes_per_sample == 2) png_set_swap(png);
  const size_t stride = size_t(r->width) * r->channels * r->bytes_per_sample;
  for (int y = 0; y < r->height; ++y)
    png_write_row(png, const_cast<png_bytep>(r->samples.data() + y * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- output files ----

// Temporary files not yet renamed into place, for the handler of SIGINT,
// SIGTERM and SIGHUP: it unlinks them (unlink is async-signal-safe) and ends
// the program by the same signal. A slot's name is written before the slot
// is marked used, so the handler never sees half a name.
constexpr int max_temporaries = 8;
char temporary_names[max_temporaries][4096];
volatile sig_atomic_t temporary_used[max_temporaries];

extern "C" void remove_temporaries_and_die(int sig) {
  for (int i = 0; i < max_temporaries; ++i)
    if (temporary_used[i]) unlink(temporary_names[i]);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install_cleanup_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = remove_temporaries_and_die;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

int register_temporary(const std::string& name) {
  install_cleanup_handlers();
  for (int i = 0; i < max_temporaries; ++i)
    if (!temporary_used[i] && name.size() < sizeof temporary_names[i]) {
      std::memcpy(temporary_names[i], name.c_str(), name.size() + 1);
      temporary_used[i] = 1;
      return i;
    }
  return -1;  // not removed on a signal, still removed on every other exit
}

void forget_temporary(int slot) {
  if (slot >= 0) temporary_used[slot] = 0;
}

// Where an output name leads. "-" is standard output. Symbolic links are
// followed, so their target is replaced and the link stays. An existing
// character device or FIFO (/dev/null, a pipe) is written directly; a
// regular file or a new name is written under a temporary name beside it
// and renamed into place.
enum class output_mode { replace, direct, standard_output };

struct output_target {
  output_mode mode = output_mode::replace;
  std::string file;  // the file written or replaced
  mode_t permissions = 0;  // of the file replaced; 0 for a new one
};

std::string link_target(const std::string& link) {
  std::vector<char> buffer(4096);
  const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0 || size_t(n) >= buffer.size())
    throw tool_error(link + ": cannot follow the symbolic link: " + system_error());
  const std::string target(buffer.data(), size_t(n));
  const size_t slash = link.rfind('/');
  if (target[0] == '/' || slash == std::string::npos) return target;
  return link.substr(0, slash + 1) + target;
}

output_target target_of(const std::string& path) {
  if (path == "-") return {output_mode::standard_output, path, 0};
  std::string file = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) return {output_mode::replace, file, 0};
    if (S_ISLNK(st.st_mode)) {
      if (links == 40) throw tool_error(path + ": too many levels of symbolic links");
      file = link_target(file);
      continue;
    }
    if (S_ISDIR(st.st_mode))
      throw tool_error(path + ": is a directory; name a file in it for the output");
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return {output_mode::direct, file, 0};
    if (S_ISREG(st.st_mode)) return {output_mode::replace, file, mode_t(st.st_mode & 07777)};
    throw tool_error(path + ": is neither a regular file nor a device or FIFO; cannot write it");
  }
}

// One output file; messages name it as the user did. A replaced file is
// dropped unless committed.
class output_file {
 public:
  explicit output_file(std::string path) : path_(std::move(path)), target_(target_of(path_)) {
    switch (target_.mode) {
      case output_mode::standard_output:
        file_ = stdout;
        return;
      case output_mode::direct:
        open_directly();
        return;
      case output_mode::replace:
        open_temporary();
        return;
    }
  }
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file() {
    if (file_ && file_ != stdout) std::fclose(file_);
    if (target_.mode == output_mode::replace && !committed_) {
      unlink(temp_.c_str());
      forget_temporary(slot_);
    }
  }

  FILE* stream() { return file_; }
  const std::string& path() const { return path_; }

  void write(const void* data, size_t n) {
    if (n && std::fwrite(data, 1, n, file_) != n) fail();
  }
  // Flushes and closes; throws when the data did not reach the file.
  void finish() {
    const bool bad = std::fflush(file_) != 0 || std::ferror(file_);
    const int closed = file_ == stdout ? 0 : std::fclose(file_);
    file_ = nullptr;
    if (bad || closed != 0) fail();
  }
  void commit() {
    if (target_.mode != output_mode::replace) return;
    if (std::rename(temp_.c_str(), target_.file.c_str()) != 0)
      throw tool_error(path_ + ": cannot write: " + system_error());
    committed_ = true;
    forget_temporary(slot_);
  }
  // Removes a committed file again (a set of plane files appears whole).
  void withdraw() {
    if (committed_) unlink(target_.file.c_str());
  }

 private:
  void open_directly() {
    const int fd = open(target_.file.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw tool_error(path_ + ": cannot open for writing: " + system_error());
    adopt(fd);
  }

  // The name is registered for the signal handler before the file exists,
  // so a signal at any moment leaves no temporary file behind (the handler
  // may unlink a name not created yet, which does nothing).
  int create_registered_temporary(const std::string& prefix) {
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      temp_ = prefix + std::to_string(getpid()) + "-" + std::to_string(serial++) + "-" +
              std::to_string(unsigned(std::random_device{}()) % 1000000u);
      slot_ = register_temporary(temp_);
      const int fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return fd;
      const int error = errno;
      forget_temporary(slot_);
      slot_ = -1;
      if (error != EEXIST) {
        errno = error;
        return -1;
      }
    }
    errno = EEXIST;
    return -1;
  }

  void open_temporary() {
    const std::string& file = target_.file;
    const size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : file.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    const int fd = create_registered_temporary(dir + "." + base + ".tmp-");
    if (fd < 0) throw tool_error(path_ + ": cannot create: " + system_error());
    mode_t permissions = target_.permissions;
    if (!permissions) {
      const mode_t mask = umask(0);
      umask(mask);
      permissions = 0666 & ~mask;
    }
    fchmod(fd, permissions);
    adopt(fd);
  }

  void adopt(int fd) {
    file_ = fdopen(fd, "wb");
    if (!file_) {
      close(fd);
      throw tool_error(path_ + ": cannot create: " + system_error());
    }
  }

  [[noreturn]] void fail() { throw tool_error(path_ + ": cannot write: " + system_error()); }

  std::string path_;
  output_target target_;
  std::string temp_;
  int slot_ = -1;
  FILE* file_ = nullptr;
  bool committed_ = false;
};

// Pictures of the image, top-down, RGB order: one for packed formats, one
// per plane for planar ones.
std::vector<raster> pictures_of(const host_image& image) {
  const format_info& f = image.format();
  const int w = image.width(), h = image.height();
  std::vector<raster> out;
  for (int k = 0; k < f.planes; ++k) {
    raster r;
    r.fourcc = image.fourcc();
    r.width = w;
    r.height = h;
    r.channels = f.channels == 1 ? 1 : 3;
    r.bytes_per_sample = f.bytes_per_sample == 1 ? 1 : 2;
    r.samples.resize(size_t(w) * h * r.channels * r.bytes_per_sample);
    for (int y = 0; y < h; ++y) {
      const uint8_t* src = image.line(y, k);
      uint8_t* dst = r.samples.data() + size_t(y) * w * r.channels * r.bytes_per_sample;
      if (f.is_float) {  // "YUfp" on the 0..65535 scale
        for (int x = 0; x < w; ++x) {
          float v;
          std::memcpy(&v, src + 4 * x, 4);
          const float clamped = v > 0 ? std::fmin(v, 65535.f) : 0.f;  // NaN to 0
          const uint16_t s = uint16_t(std::nearbyint(clamped));
          std::memcpy(dst + 2 * x, &s, 2);
        }
      } else if (f.channels == 1) {
        std::memcpy(dst, src, size_t(w) * f.bytes_per_sample);
      } else {  // blue, green, red(, fourth) to red, green, blue
        const int s = f.bytes_per_sample, px = f.bytes_per_pixel();
        for (int x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c) std::memcpy(dst + (3 * x + c) * s, src + x * px + (2 - c) * s, s);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

void write_png(output_file& file, const raster& r, const write_options& options) {
  png_context ctx;
  ctx.out = file.stream();
  if (!encode_png(&ctx, &r, &options)) throw tool_error(file.path() + ": cannot write PNG: " + ctx.error);
}

void write_pnm(output_file& file, const raster& r) {
  const std::string header = std::string(r.channels == 3 ? "P6" : "P5") + "\n" +
                             std::to_string(r.width) + " " + std::to_string(r.height) + "\n" +
                             (r.bytes_per_sample == 2 ? "65535" : "255") + "\n";
  file.write(header.data(), header.size());
  if (r.bytes_per_sample == 1) {
    file.write(r.samples.data(), r.samples.size());
    return;
  }
  std::vector<uint8_t> big_endian(r.samples.size());
  for (size_t i = 0; i < r.samples.size(); i += 2) {
    big_endian[i] = r.samples[i + 1];
    big_endian[i + 1] = r.samples[i];
  }
  file.write(big_endian.data(), big_endian.size());
}

void write_raw(output_file& file, const host_image& image) {
  for (int k = 0; k < image.planes(); ++k)
    for (int y = 0; y < image.height(); ++y) file.write(image.line(y, k), image.line_bytes());
}

std::string extension_of(const std::string& path) {
  const size_t dot = path.rfind('.'), slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::string describe(const raster& r, const char* grey_as) {
  const std::string layout = r.planes == 3 ? "planar YUV" : r.channels == 3 ? "RGB" : grey_as;
  return std::to_string(r.file_bits) + "-bit " + layout + " " + r.container;
}

int full_scale(int bytes_per_sample) { return bytes_per_sample == 1 ? 255 : 65535; }

void scale_to_full_scale(raster& r) {
  const uint64_t full = uint64_t(full_scale(r.bytes_per_sample)), max = uint64_t(r.max_value);
  if (max == full) return;
  for (size_t i = 0, n = sample_count(r); i < n; ++i) {
    const uint64_t v = sample_at(r, i);
    const uint16_t scaled = uint16_t((2 * v * full + max) / (2 * max));
    if (r.bytes_per_sample == 1)
      r.samples[i] = uint8_t(scaled);
    else
      std::memcpy(&r.samples[2 * i], &scaled, 2);
  }
  r.max_value = int(full);
}

void check_raw_format_name(const std::string& name) {
  if (!find_raw_format(name))
    throw usage_error("--format: unknown raw format '" + name + "' (known: " +
                      raw_format_names() + ")");
}

std::string raw_format_names() {
  std::string s;
  for (const raw_format& f : raw_formats) s += std::string(s.empty() ? "" : ", ") + f.name;
  return s + ", or a code such as RGGB, RG16, Y16, YU8p, YUGp";
}

raster read_image(const std::string& path, const std::optional<raw_layout>& raw) {
  const file_handle f = open_input(path);
  if (raw) return read_raw(path, read_raw_bytes(path, f.get(), *raw), *raw);
  // The signature decides before the rest of the file is read.
  std::vector<uint8_t> bytes;
  read_more(path, f.get(), bytes, 8);
  static constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const bool png = bytes.size() >= 8 && std::memcmp(bytes.data(), png_signature, 8) == 0;
  const bool pnm = bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6');
  if (!png && !pnm) {
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '4')
      throw tool_error(path + ": plain-text or bitmap PGM/PPM is not supported (use binary P5/P6)");
    throw tool_error(path + ": not a PNG, PGM or PPM file (for raw data give --size WxH and "
                            "--format)");
  }
  read_more(path, f.get(), bytes);
  return png ? read_png(path, bytes) : read_pnm(path, bytes);
}

void crop_raster(raster& r, int x, int y, int w, int h) {
  const size_t pixel = size_t(r.channels) * r.bytes_per_sample;
  const size_t from_row = size_t(r.width) * pixel, to_row = size_t(w) * pixel;
  std::vector<uint8_t> kept(to_row * h * r.planes);
  for (int k = 0; k < r.planes; ++k)
    for (int line = 0; line < h; ++line)
      std::memcpy(kept.data() + (size_t(k) * h + line) * to_row,
                  r.samples.data() + (size_t(k) * r.height + y + line) * from_row + x * pixel, to_row);
  r.samples = std::move(kept);
  r.width = w;
  r.height = h;
}

host_image to_host_image(const raster& r, uint32_t fourcc) {
  host_image image(fourcc, r.width, r.height);
  const size_t row = size_t(r.width) * r.channels * r.bytes_per_sample;
  for (int k = 0; k < r.planes; ++k)
    for (int y = 0; y < r.height; ++y)
      std::memcpy(image.line(y, k), r.samples.data() + (size_t(k) * r.height + y) * row, row);
  return image;
}

file_kind output_kind(const std::string& path) {
  if (path == "-") return file_kind::png;  // standard output: one PNG picture
  const std::string ext = extension_of(path);
  if (ext == ".png") return file_kind::png;
  if (ext == ".ppm" || ext == ".pgm" || ext == ".pnm") return file_kind::pnm;
  if (ext == ".raw" || ext == ".yuv" || ext == ".rgb" || ext == ".bin") return file_kind::raw;
  if (ext == ".tif" || ext == ".tiff") return file_kind::tiff;
  // A device or FIFO named without an extension (/dev/null, a pipe) takes a
  // PNG, as standard output does.
  struct stat st {};
  if (ext.empty() && stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))
    return file_kind::png;
  throw usage_error(path + ": unknown output type '" + ext +
                    "' (use .png, .ppm/.pgm, .tif, or .raw/.yuv for raw data)");
}

void refuse_input_as_output(const std::string& input, const std::string& output) {
  struct stat in {};
  if (output == "-" || stat(input.c_str(), &in) != 0 || !S_ISREG(in.st_mode)) return;
  std::vector<std::string> names = output_files(output, 3);
  names.push_back(output);
  for (const std::string& name : names) {
    struct stat out {};
    if (stat(name.c_str(), &out) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino)
      throw usage_error(name + " is the input file " + input +
                        "; writing it would destroy the input: name another output");
  }
}

std::vector<std::string> output_files(const std::string& path, int planes) {
  if (planes == 1 || path == "-" || output_kind(path) == file_kind::raw ||
      extension_of(path).empty())
    return {path};
  const std::string ext = extension_of(path);
  const std::string stem = path.substr(0, path.size() - ext.size());
  return {stem + ".Y" + ext, stem + ".U" + ext, stem + ".V" + ext};
}

// A .pgm holds grey pictures and a .ppm colour ones; standard output one
// picture.
void check_output_holds(const std::string& path, file_kind kind, const host_image& image) {
  const format_info& f = image.format();
  const std::string what = "this output is " + std::string(f.planes == 3 ? "planar YUV" : f.channels == 1 ? "grey" : "RGB") + " (" + quoted(image.fourcc()) + ")";
  if ((path == "-" || extension_of(path).empty()) && f.planes != 1)
    throw tool_error(path + (path == "-" ? ": standard output" : ": a device or FIFO") +
                     " takes one picture and " + what +
                     "; name a .yuv file or NAME.png for one picture per plane");
  if (kind != file_kind::pnm) return;
  const std::string ext = extension_of(path);
  if (ext == ".pgm" && f.channels != 1)
    throw tool_error(path + ": a .pgm file holds grey pictures and " + what +
                     "; name it .ppm or .png");
  if (ext == ".ppm" && f.channels == 1)
    throw tool_error(path + ": a .ppm file holds colour pictures and " + what +
                     "; name it .pgm or .png");
}

void write_image(const std::string& path, const host_image& image,
                 const write_options& options) {
  const file_kind kind = output_kind(path);
  check_output_holds(path, kind, image);
  const std::vector<std::string> names = output_files(path, image.planes());
  std::vector<std::unique_ptr<output_file>> files;
  if (kind == file_kind::raw) {
    files.push_back(std::make_unique<output_file>(names[0]));
    write_raw(*files[0], image);
  } else {
    const std::vector<raster> pictures = pictures_of(image);
    for (size_t i = 0; i < pictures.size(); ++i) {
      files.push_back(std::make_unique<output_file>(names[i]));
      if (kind == file_kind::png) {
        write_png(*files.back(), pictures[i], options);
      } else if (kind == file_kind::tiff) {
        const std::vector<uint8_t> bytes = encode_tiff(pictures[i], names[i]);
        files.back()->write(bytes.data(), bytes.size());
      } else {
        write_pnm(*files.back(), pictures[i]);
      }
    }
  }
  for (auto& f : files) f->finish();
  // A set of plane files appears whole: when one cannot be put in place,
  // those already renamed are removed again.
  for (size_t i = 0; i < files.size(); ++i) {
    try {
      files[i]->commit();
    } catch (...) {
      for (size_t j = 0; j < i; ++j) files[j]->withdraw();
      throw;
    }
  }
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  output_file file(path);
  file.write(bytes.data(), bytes.size());
  file.finish();
  file.commit();
}

}  // namespace tavrix::tool
