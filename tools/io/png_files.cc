// SPDX-License-Identifier: MIT
// PNG files through libpng: 8 or 16 bits, grey or RGB, read from memory
// under limits that keep a hostile file from making the reader allocate
// more than the picture it describes.
#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "host/tool_error.h"
#include "io/file_formats.h"

namespace tavrix::tool {
namespace {

// libpng reports errors by longjmp; the message lands here.
struct png_context {
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
  FILE* out = nullptr;
  char error[200] = "";
  // While rows are compressed in bands, a failed write is held here rather
  // than thrown through libpng's long jump, which would skip the bands'
  // destructors; the band writer checks it after each chunk.
  bool hold_write_errors = false, write_failed = false;
};

// The system's reason for a failed write: thrown as libpng's error, or held.
void write_failed(png_structp png, png_context* ctx) {
  if (!ctx->hold_write_errors) png_error(png, std::strerror(errno));
  if (!ctx->write_failed) std::snprintf(ctx->error, sizeof ctx->error, "%s", std::strerror(errno));
  ctx->write_failed = true;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<png_context*>(png_get_error_ptr(png));
  std::snprintf(ctx->error, sizeof ctx->error, "%s", message);
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

// libpng's own writer reports only "Write Error"; this one gives the
// system's reason (a full disk, a closed pipe).
void png_write_stream(png_structp png, png_bytep data, size_t n) {
  auto* ctx = static_cast<png_context*>(png_get_io_ptr(png));
  if (ctx->write_failed) return;
  if (std::fwrite(data, 1, n, ctx->out) != n) write_failed(png, ctx);
}

void png_flush_stream(png_structp png) {
  auto* ctx = static_cast<png_context*>(png_get_io_ptr(png));
  if (!ctx->write_failed && std::fflush(ctx->out) != 0) write_failed(png, ctx);
}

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

// ---- rows compressed in parallel ----

// Rows in bands of this many, each band's deflate stream cut at a full
// flush (byte-aligned, no final block), so that the streams joined are one
// deflate stream; the zlib header goes before the first and the Adler-32
// of all the filtered rows, combined from the bands', after the last.
constexpr int band_rows = 64;

struct png_band {
  std::vector<uint8_t> filtered, deflated;
  uLong adler = 1;
  int status = Z_OK;
};

// The band's rows (tightly packed, host order) filtered as PNG rows with a
// filter byte each: none, or sub (each byte less the byte one pixel to its
// left); 16-bit samples big-endian.
void filter_band(const picture_lines& p, int filter, const uint8_t* rows, int count,
                 std::vector<uint8_t>& out) {
  const size_t line = size_t(p.width) * p.channels * p.bytes_per_sample;
  const size_t pixel = size_t(p.channels) * p.bytes_per_sample;
  out.resize(count * (line + 1));
  for (int y = 0; y < count; ++y) {
    const uint8_t* in = rows + y * line;
    uint8_t* o = out.data() + y * (line + 1);
    o[0] = uint8_t(filter == PNG_FILTER_SUB ? 1 : 0);
    uint8_t* row = o + 1;
    if (p.bytes_per_sample == 2)
      for (size_t i = 0; i < line; i += 2) row[i] = in[i + 1], row[i + 1] = in[i];
    else
      std::memcpy(row, in, line);
    if (filter == PNG_FILTER_SUB)
      for (size_t i = line; i-- > pixel;) row[i] = uint8_t(row[i] - row[i - pixel]);
  }
}

void deflate_band(png_band& b, int level, int strategy, bool last) {
  z_stream z{};
  b.status = deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
  if (b.status != Z_OK) return;
  b.deflated.resize(deflateBound(&z, uLong(b.filtered.size())) + 16);
  z.next_in = b.filtered.data();
  z.avail_in = uInt(b.filtered.size());
  z.next_out = b.deflated.data();
  z.avail_out = uInt(b.deflated.size());
  const int done = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
  b.status = (last ? done == Z_STREAM_END : done == Z_OK && z.avail_in == 0) ? Z_OK : Z_BUF_ERROR;
  b.deflated.resize(z.total_out);
  deflateEnd(&z);
  b.adler = adler32(1, b.filtered.data(), uInt(b.filtered.size()));
}

// The IDAT chunks of the picture, `threads` bands at a time: the rows of
// a group are taken in order, filtered and deflated on as many threads,
// and written in order before the next group is taken. False, with the
// reason in the context, when zlib refused a band or a write failed
// (nothing is written after it).
bool write_band_chunks(png_structp png, png_context& ctx, const picture_lines& p,
                       const png_method& m, int level, int threads) {
  const auto chunk = [&](const char* type, const uint8_t* data, size_t n) {
    png_write_chunk(png, reinterpret_cast<png_const_bytep>(type), data, n);
    return !ctx.write_failed;
  };
  const size_t line = size_t(p.width) * p.channels * p.bytes_per_sample;
  const int bands = (p.height + band_rows - 1) / band_rows;
  // zlib header: deflate, 32 KiB window, the level's flag, check bits.
  const int level_flag = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
  uint8_t header[2] = {0x78, uint8_t(level_flag << 6)};
  header[1] = uint8_t(header[1] + (31 - (header[0] * 256 + header[1]) % 31) % 31);
  if (!chunk("IDAT", header, 2)) return false;
  uLong adler = 1;
  std::vector<uint8_t> rows(size_t(threads) * band_rows * line);
  std::vector<png_band> group(static_cast<size_t>(threads));
  for (int first = 0; first < bands; first += threads) {
    const int n = std::min(threads, bands - first);
    for (int k = 0; k < n; ++k) {
      const int y0 = (first + k) * band_rows, count = std::min(band_rows, p.height - y0);
      for (int y = 0; y < count; ++y)
        std::memcpy(rows.data() + (size_t(k) * band_rows + y) * line, p.line(y0 + y), line);
    }
    const auto encode = [&](int k) {
      const int y0 = (first + k) * band_rows, count = std::min(band_rows, p.height - y0);
      filter_band(p, m.filters, rows.data() + size_t(k) * band_rows * line, count,
                  group[size_t(k)].filtered);
      deflate_band(group[size_t(k)], level, m.strategy, first + k == bands - 1);
    };
    if (n == 1) {
      encode(0);
    } else {
      std::vector<std::thread> workers;
      for (int k = 0; k < n; ++k) workers.emplace_back(encode, k);
      for (std::thread& t : workers) t.join();
    }
    for (int k = 0; k < n; ++k) {
      png_band& b = group[size_t(k)];
      if (b.status != Z_OK) {
        std::snprintf(ctx.error, sizeof ctx.error, "zlib refused to compress the rows");
        return false;
      }
      if (!chunk("IDAT", b.deflated.data(), b.deflated.size())) return false;
      adler = adler32_combine(adler, b.adler, z_off_t(b.filtered.size()));
    }
  }
  const uint8_t check[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8),
                            uint8_t(adler)};
  return chunk("IDAT", check, 4) && chunk("IEND", nullptr, 0);
}

bool write_parallel_idat(png_structp png, png_context& ctx, const picture_lines& p,
                         const png_method& m, int level, int threads) {
  ctx.hold_write_errors = true;
  const bool written = write_band_chunks(png, ctx, p, m, level, threads);
  ctx.hold_write_errors = false;
  return written;
}

bool encode_png(png_context* ctx, const picture_lines* r, const write_options* options) {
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
  png_set_write_fn(png, ctx, png_write_stream, png_flush_stream);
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
  const bool one_filter = method.filters == PNG_FILTER_NONE || method.filters == PNG_FILTER_SUB;
  // Bands for one thread too, so that a picture's bytes do not depend on
  // the thread count.
  if (one_filter && options->png_compression > 0 && r->height > band_rows) {
    if (!write_parallel_idat(png, *ctx, *r, method, options->png_compression,
                             std::max(options->threads, 1))) {
      png_destroy_write_struct(&png, &info);
      return false;
    }
  } else {
    if (r->bytes_per_sample == 2) png_set_swap(png);
    for (int y = 0; y < r->height; ++y) png_write_row(png, const_cast<png_bytep>(r->line(y)));
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

uint32_t big_endian_32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Before libpng allocates the picture: the picture IHDR describes must fit
// the sample cap, and the IDAT chunks (their lengths summed from the chunk
// headers) must be able to hold it, deflate expanding at most about 1,032
// times. A 69-byte file claiming 16384 x 16384 16-bit samples made the
// reader allocate 530 MB before it found the data missing.
void check_png_claim(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 33 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return;  // libpng says
  const int64_t width = big_endian_32(&bytes[16]), height = big_endian_32(&bytes[20]);
  const int depth = bytes[24], colour = bytes[25], interlaced = bytes[28];
  const int channels = colour == 0 || colour == 4 ? 1 : 3;  // palettes expand, alpha goes
  const int stored = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  check_dimensions(path, width, height, channels);
  int64_t idat = 0;
  for (size_t at = 8; at + 12 <= bytes.size();) {
    const uint32_t length = big_endian_32(&bytes[at]);
    if (std::memcmp(&bytes[at + 4], "IDAT", 4) == 0) idat += length;
    if (std::memcmp(&bytes[at + 4], "IEND", 4) == 0) break;
    at += 12 + size_t(length);
  }
  // Each line is a filter byte and its samples; interlacing adds at most a
  // filter byte and a partly filled byte per line of each of seven passes.
  const int64_t line = (width * stored * depth + 7) / 8 + 1;
  const int64_t filtered = height * line + (interlaced ? 7 * 2 * height : 0);
  if (idat * 1032 < filtered)
    throw tool_error(path + ": broken PNG file: " + std::to_string(idat) +
                     " bytes of image data cannot hold a " + std::to_string(width) + "x" +
                     std::to_string(height) + " " + std::to_string(depth) +
                     "-bit picture (deflate expands at most about 1032 times)");
}

raster read_png(const std::string& path, const std::vector<uint8_t>& bytes) {
  check_png_claim(path, bytes);
  png_context ctx;
  ctx.data = bytes.data();
  ctx.size = bytes.size();
  raster r;
  std::vector<png_bytep> rows;
  if (!decode_png(&ctx, &r, &rows)) throw tool_error(path + ": broken PNG file: " + ctx.error);
  return r;
}

void write_png(output_file& file, const picture_lines& r, const write_options& options) {
  png_context ctx;
  ctx.out = file.stream();
  if (!encode_png(&ctx, &r, &options)) throw tool_error(file.path() + ": cannot write PNG: " + ctx.error);
}

}  // namespace tavrix::tool
