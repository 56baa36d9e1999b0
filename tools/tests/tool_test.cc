// SPDX-License-Identifier: MIT
// tavrix-filter as a user meets it: bad invocations and bad files, round
// trips on the sample against direct calls of the module's filters, strips
// against whole frames, and the image readers and writers against
// independent decoders and encoders written here.
#include <dlfcn.h>
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <zlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/host_image.h"
#include "host/strips.h"
#include "io/image_files.h"
#include "tavrix/img_filter.h"
#include "tool_runner.h"

namespace tavrix::tool {
namespace {

namespace fs = std::filesystem;
using test_support::outcome;
using test_support::scratch_dir;
using test_support::run_tool;
using test_support::slurp_fd;

const std::string samples = TAVRIX_SAMPLES_DIR;
const std::string mosaic8 = samples + "/coffee_rggb8.png";
const std::string mosaic16 = samples + "/coffee_rggb16.png";
const std::string yuv8 = samples + "/coffee_384x256.yuv";
constexpr int sample_w = 384, sample_h = 256;

// ---- files ----

std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           std::streamsize(bytes.size()));
}

void write_text(const fs::path& p, const std::string& text) {
  write_bytes(p, std::vector<uint8_t>(text.begin(), text.end()));
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.insert(fs::relative(e.path(), dir).string());
  return names;
}

// A fresh folder per test, removed afterwards.
// ---- running the program ----

std::string describe(const std::vector<std::string>& args, const outcome& r) {
  std::string s = "tavrix-filter";
  for (const std::string& a : args) s += " " + a;
  return s + "\n  exit " + std::to_string(r.status) + "\n  stderr: " + r.err;
}

// ---- pictures, decoded and encoded here independently of the program ----

struct picture {
  int width = 0, height = 0, channels = 1, bytes = 1;  // bytes per sample
  std::vector<uint8_t> samples;                        // host byte order
};

struct png_error_jump {
  std::jmp_buf jump;
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp) {
  std::longjmp(static_cast<png_error_jump*>(png_get_error_ptr(png))->jump, 1);
}

struct png_memory {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

void read_png_memory(png_structp png, png_bytep out, size_t n) {
  auto* m = static_cast<png_memory*>(png_get_io_ptr(png));
  if (m->bytes.size() - m->pos < n) png_error(png, "short");
  std::memcpy(out, m->bytes.data() + m->pos, n);
  m->pos += n;
}

picture decode_png(const std::string& path) {
  png_memory file{read_bytes(path)};
  picture p;
  png_error_jump err;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, on_png_error, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(err.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return picture{};
  }
  png_set_read_fn(png, &file, read_png_memory);
  png_read_png(png, info, PNG_TRANSFORM_SWAP_ENDIAN, nullptr);
  p.width = int(png_get_image_width(png, info));
  p.height = int(png_get_image_height(png, info));
  p.channels = png_get_channels(png, info);
  p.bytes = png_get_bit_depth(png, info) / 8;
  png_bytepp rows = png_get_rows(png, info);
  const size_t stride = size_t(p.width) * p.channels * p.bytes;
  for (int y = 0; y < p.height; ++y) p.samples.insert(p.samples.end(), rows[y], rows[y] + stride);
  png_destroy_read_struct(&png, &info, nullptr);
  return p;
}

// Any PNG layout: samples in host byte order, lines one after another
// (palette indices for a palette picture).
struct png_layout {
  int width = 0, height = 0, depth = 8, colour_type = PNG_COLOR_TYPE_GRAY;
  bool interlaced = false;
  int sbit = 0;  // > 0: an sBIT chunk naming that many significant bits
  std::vector<png_color> palette;
  std::vector<uint8_t> transparency;  // tRNS of the palette entries
};

void encode_png_as(const std::string& path, const png_layout& l, const std::vector<uint8_t>& samples) {
  FILE* f = std::fopen(path.c_str(), "wb");
  png_error_jump err;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, on_png_error, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  if (setjmp(err.jump)) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    ADD_FAILURE() << "cannot encode " << path;
    return;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(l.width), png_uint_32(l.height), l.depth, l.colour_type,
               l.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (l.sbit > 0) {
    png_color_8 bits{};
    bits.red = bits.green = bits.blue = bits.gray = png_byte(l.sbit);
    png_set_sBIT(png, info, &bits);
  }
  if (!l.palette.empty()) png_set_PLTE(png, info, l.palette.data(), int(l.palette.size()));
  if (!l.transparency.empty())
    png_set_tRNS(png, info, l.transparency.data(), int(l.transparency.size()), nullptr);
  const size_t stride = samples.size() / size_t(l.height);
  for (int y = 0; y < l.height; ++y)
    rows.push_back(const_cast<png_bytep>(samples.data() + y * stride));
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_SWAP_ENDIAN, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

void encode_png(const std::string& path, const picture& p, bool interlaced, int sbit = 0) {
  png_layout l;
  l.width = p.width;
  l.height = p.height;
  l.depth = 8 * p.bytes;
  l.colour_type = p.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
  l.interlaced = interlaced;
  l.sbit = sbit;
  encode_png_as(path, l, p.samples);
}

// Binary P5/P6 with one-byte or big-endian two-byte samples.
picture decode_pnm(const std::string& path) {
  const std::vector<uint8_t> b = read_bytes(path);
  picture p;
  std::string header;
  size_t pos = 0;
  int fields = 0;
  long values[4] = {};
  while (fields < 4 && pos < b.size()) {
    if (std::isspace(b[pos])) {
      ++pos;
      continue;
    }
    std::string token;
    while (pos < b.size() && !std::isspace(b[pos])) token += char(b[pos++]);
    values[fields] = fields == 0 ? (token == "P6" ? 3 : token == "P5" ? 1 : 0) : std::stol(token);
    ++fields;
  }
  ++pos;
  p.channels = int(values[0]);
  p.width = int(values[1]);
  p.height = int(values[2]);
  p.bytes = values[3] > 255 ? 2 : 1;
  p.samples.assign(b.begin() + long(pos), b.end());
  if (p.bytes == 2)
    for (size_t i = 0; i + 1 < p.samples.size(); i += 2) std::swap(p.samples[i], p.samples[i + 1]);
  return p;
}

void encode_pnm(const std::string& path, const picture& p, int maxval, const std::string& comment) {
  std::string header = std::string(p.channels == 3 ? "P6" : "P5") + "\n" + comment +
                       std::to_string(p.width) + " " + std::to_string(p.height) + "\n" +
                       std::to_string(maxval) + "\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  std::vector<uint8_t> s = p.samples;
  if (p.bytes == 2)
    for (size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
  bytes.insert(bytes.end(), s.begin(), s.end());
  write_bytes(path, bytes);
}

picture random_picture(std::mt19937& rng, int w, int h, int channels, int bytes, int maxval) {
  picture p{w, h, channels, bytes, {}};
  std::uniform_int_distribution<int> d(0, maxval);
  for (int i = 0; i < w * h * channels; ++i) {
    const int v = d(rng);
    p.samples.push_back(uint8_t(v));
    if (bytes == 2) p.samples.push_back(uint8_t(v >> 8));
  }
  return p;
}

// ---- the module, called directly ----

using lookup_fn = void* (*)(const char*);

void* family_getter(const char* family) {
  static void* handle = dlopen(TAVRIX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  static lookup_fn lookup =
      handle ? reinterpret_cast<lookup_fn>(dlsym(handle, "tavrix_img_filter_get_function_address"))
             : nullptr;
  return lookup ? lookup(family) : nullptr;
}

// Tight lines and planes: a different layout from the program's, which
// must not change any result.
struct plain_image {
  uint32_t fourcc = 0;
  int width = 0, height = 0, bytes_per_pixel = 0, planes = 1;
  std::vector<uint8_t> bytes;

  plain_image(uint32_t c, int w, int h) : fourcc(c), width(w), height(h) {
    const format_info& f = *find_format(c);
    bytes_per_pixel = f.bytes_per_pixel();
    planes = f.planes;
    bytes.assign(size_t(w) * h * bytes_per_pixel * planes, 0);
  }
  image_type type() const { return {fourcc, width, height, width * bytes_per_pixel}; }
  image_buffer record(uint32_t flags) {
    image_buffer b{};
    b.fourcc = fourcc;
    b.width = width;
    b.height = height;
    b.pitch = width * bytes_per_pixel;
    b.data = bytes.data();
    b.plane_offset = planes > 1 ? b.pitch * height : 0;
    b.flags = flags;
    return b;
  }
};

template <typename F>
F two_image_filter(const char* family, const plain_image& dst, const plain_image& src) {
  const auto get = reinterpret_cast<filter_getter>(family_getter(family));
  if (!get) return nullptr;
  const image_type d = dst.type(), s = src.type();
  return reinterpret_cast<F>(get(&d, &s, TAVRIX_CPU_FEATURE_AVX2));
}

// The sample (or a file written by a test) as the filters' source.
plain_image load_png(const std::string& path, uint32_t fourcc) {
  const picture p = decode_png(path);
  plain_image img(fourcc, p.width, p.height);
  img.bytes = p.samples;
  return img;
}

plain_image load_raw(const std::string& path, uint32_t fourcc, int w, int h) {
  plain_image img(fourcc, w, h);
  img.bytes = read_bytes(path);
  return img;
}

plain_image load_pnm_as(const std::string& path, uint32_t fourcc) {
  const picture p = decode_pnm(path);
  plain_image img(fourcc, p.width, p.height);
  img.bytes = p.samples;
  return img;
}

// The w x h pixels from (x, y) of every plane, under the code they have there.
plain_image cropped(const plain_image& from, uint32_t fourcc, int x, int y, int w, int h) {
  plain_image img(fourcc, w, h);
  const size_t bpp = size_t(from.bytes_per_pixel), row = size_t(w) * bpp;
  for (int k = 0; k < from.planes; ++k)
    for (int line = 0; line < h; ++line)
      std::memcpy(img.bytes.data() + (size_t(k) * h + line) * row,
                  from.bytes.data() + ((size_t(k) * from.height + y + line) * from.width + x) * bpp,
                  row);
  return img;
}

color_transform_params colour(std::vector<int16_t> matrix, bool smooth, float contrast = 0,
                              float brightness = 0, float saturation = 1, float hue = 0) {
  color_transform_params p{};
  const int16_t identity[9] = {64, 0, 0, 0, 64, 0, 0, 0, 64};
  std::memcpy(p.matrix, matrix.empty() ? identity : matrix.data(), sizeof p.matrix);
  p.apply_matrix = !matrix.empty();
  p.smooth_green = smooth;
  p.contrast = contrast;
  p.brightness = brightness;
  p.saturation = saturation;
  p.hue = hue;
  return p;
}

std::vector<uint8_t> direct_edge(plain_image src, uint32_t dst_code, color_transform_params p) {
  plain_image dst(dst_code, src.width, src.height);
  const auto f = two_image_filter<transform_by_edge_fn>(TAVRIX_FAMILY_TRANSFORM_BY_EDGE, dst, src);
  EXPECT_NE(f, nullptr);
  image_buffer d = dst.record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
  const image_buffer s = src.record(0);
  if (f) f(&d, &s, &p);
  return dst.bytes;
}

std::vector<uint8_t> direct_matrix(plain_image src, uint32_t dst_code, color_transform_params p) {
  plain_image dst(dst_code, src.width, src.height);
  const auto f = two_image_filter<transform_by_matrix_fn>(TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, dst, src);
  EXPECT_NE(f, nullptr);
  image_buffer d = dst.record(0);
  const image_buffer s = src.record(0);
  if (f) f(&d, &s, &p);
  return dst.bytes;
}

// `prepare` readies the fresh state record; by default every byte 0xFF (NaN
// in the cached fields), independently of the header's helper.
std::vector<uint8_t> direct_tonemap(plain_image img, tonemapping_params p,
                                    void (*prepare)(tonemapping_state*) = nullptr) {
  const auto get = reinterpret_cast<in_place_filter_getter>(family_getter(TAVRIX_FAMILY_TONEMAPPING));
  const image_type t = img.type();
  const auto f = reinterpret_cast<tonemapping_fn>(get ? get(&t, TAVRIX_CPU_FEATURE_AVX2) : nullptr);
  EXPECT_NE(f, nullptr);
  auto state = std::make_unique<tonemapping_state>();
  std::memset(state.get(), prepare ? 0 : 0xFF, sizeof *state);
  if (prepare) prepare(state.get());
  std::vector<uint8_t> scratch(size_t(256) * img.width);
  image_buffer b = img.record(0);
  if (f) f(&b, &p, state.get(), scratch.data(), scratch.size());
  return img.bytes;
}

std::vector<uint8_t> direct_sharpen(plain_image src, int sharpness, int denoise) {
  plain_image dst(src.fourcc, src.width, src.height);
  const auto f = two_image_filter<sharpness_denoise_fn>(TAVRIX_FAMILY_SHARPNESS_DENOISE, dst, src);
  EXPECT_NE(f, nullptr);
  image_buffer d = dst.record(0);
  const image_buffer s = src.record(0);
  if (f) f(&d, &s, sharpness, denoise);
  return dst.bytes;
}

std::vector<uint8_t> direct_yuv(plain_image src, uint32_t dst_code) {
  plain_image dst(dst_code, src.width, src.height);
  const auto f = two_image_filter<image_transform_fn>(TAVRIX_FAMILY_IMAGE_TRANSFORM, dst, src);
  EXPECT_NE(f, nullptr);
  image_buffer d = dst.record(TAVRIX_IMAGE_FLAG_TOP_DOWN);
  const image_buffer s = src.record(0);
  if (f) f(&d, &s);
  return dst.bytes;
}

// ---- inputs the round trips derive from the sample ----

// The sample's planes widened to 16 bits (v * 257), as yuv444p16le.
void write_yuv16(const std::string& path, int lines) {
  const std::vector<uint8_t> y8 = read_bytes(yuv8);
  std::vector<uint8_t> out;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < sample_w * lines; ++i) {
      const uint8_t v = y8[size_t(k) * sample_w * sample_h + i];
      out.push_back(v);
      out.push_back(v);
    }
  write_bytes(path, out);
}

// The first `lines` lines of each plane of the 8-bit sample.
void write_yuv8_crop(const std::string& path, int lines) {
  const std::vector<uint8_t> y8 = read_bytes(yuv8);
  std::vector<uint8_t> out;
  for (int k = 0; k < 3; ++k) {
    const auto plane = y8.begin() + long(k) * sample_w * sample_h;
    out.insert(out.end(), plane, plane + long(sample_w) * lines);
  }
  write_bytes(path, out);
}

// The first `lines` lines of a sample mosaic as PGM.
void write_mosaic_crop(const std::string& path, const std::string& from, int lines) {
  picture p = decode_png(from);
  p.height = lines;
  p.samples.resize(size_t(p.width) * lines * p.bytes);
  encode_pnm(path, p, p.bytes == 2 ? 65535 : 255, "");
}

// ---- bad invocations and bad files ----

struct bad_case {
  const char* name;
  std::vector<std::string> args;  // "{dir}" stands for the test's folder
  int status;
  std::string message;
};

std::string libpng_path() {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&png_create_read_struct), &info);
  return info.dli_fname ? info.dli_fname : "";
}

void prepare_bad_files(const scratch_dir& dir) {
  const std::vector<uint8_t> good = read_bytes(mosaic8);
  write_bytes(dir / "truncated.png", {good.begin(), good.begin() + 3000});
  write_bytes(dir / "header_only.png", {good.begin(), good.begin() + 33});
  std::vector<uint8_t> crc = good;
  crc[good.size() / 2] ^= 0x55;
  write_bytes(dir / "bad_crc.png", crc);
  write_text(dir / "text.png", "not an image\n");
  write_text(dir / "truncated.pgm", "P5\n384 256\n255\n" + std::string(1000, 'x'));
  write_text(dir / "bad_header.pgm", "P5\n384 abc\n255\n");
  write_text(dir / "maxval0.pgm", "P5\n4 4\n0\n" + std::string(16, '\0'));
  write_text(dir / "above_maxval.pgm", "P5\n4 1\n100\n" + std::string("\x01\x64\x65\x00", 4));
  write_text(dir / "ascii.pgm", "P2\n2 2\n255\n0 0 0 0\n");
  std::mt19937 rng(7);
  encode_pnm(dir / "odd_width.pgm", random_picture(rng, 37, 8, 1, 1, 255), 255, "");
  encode_pnm(dir / "odd_height.pgm", random_picture(rng, 40, 7, 1, 1, 255), 255, "");
  encode_pnm(dir / "narrow.pgm", random_picture(rng, 34, 8, 1, 1, 255), 255, "");
  encode_pnm(dir / "grey8.pgm", random_picture(rng, 40, 8, 1, 1, 255), 255, "");
  encode_pnm(dir / "colour.ppm", random_picture(rng, 40, 8, 3, 1, 255), 255, "");
  write_bytes(dir / "frame.yuv", read_bytes(yuv8));
  write_bytes(dir / "narrow.yuv", std::vector<uint8_t>(31 * 2 * 3, 128));
  encode_pnm(dir / "narrow16.pgm", random_picture(rng, 10, 4, 1, 2, 65535), 65535, "");
  encode_pnm(dir / "mosaic12.pgm", random_picture(rng, 40, 8, 1, 2, 4095), 4095, "");
  write_yuv16(dir / "frame16.yuv", sample_h);
  fs::create_directory(dir / "adir");
  fs::create_directory(dir / "planes.U.png");
  fs::create_directory(dir / "folder.png");
  fs::create_hard_link(dir / "grey8.pgm", dir / "grey8_hard.png");
  fs::create_symlink(dir / "grey8.pgm", dir / "grey8_link.png");
  write_bytes(dir / "mosaic.raw", std::vector<uint8_t>(size_t(sample_w) * sample_h, 77));
  fs::copy_file(samples + "/chelsea_448x300.png", dir / "photo.png");
}

std::vector<bad_case> bad_cases() {
  const std::string out = "{dir}/out.png";
  return {
      // files
      {"missing input", {"demosaic-edge", "{dir}/missing.png", out}, 1,
       "missing.png: cannot open: No such file or directory"},
      {"directory as input", {"tonemap", "{dir}/adir", out}, 1, "adir: cannot read"},
      {"truncated PNG", {"demosaic-edge", "{dir}/truncated.png", out}, 1,
       "truncated.png: broken PNG file: the file ends early"},
      {"PNG of a header only", {"demosaic-matrix", "{dir}/header_only.png", out}, 1,
       "header_only.png: broken PNG file"},
      {"PNG with a damaged chunk", {"demosaic-edge", "{dir}/bad_crc.png", out}, 1,
       "bad_crc.png: broken PNG file"},
      {"not an image", {"demosaic-edge", "{dir}/text.png", out}, 1,
       "text.png: not a PNG, PGM or PPM file"},
      {"truncated PGM", {"demosaic-edge", "{dir}/truncated.pgm", out}, 1,
       "truncated.pgm: truncated PGM: the header announces 384x256"},
      {"malformed PGM header", {"demosaic-edge", "{dir}/bad_header.pgm", out}, 1,
       "bad_header.pgm: malformed PGM/PPM header"},
      {"PGM maxval 0", {"tonemap", "{dir}/maxval0.pgm", out}, 1, "maxval 0 is outside 1..65535"},
      {"PGM sample above maxval", {"tonemap", "{dir}/above_maxval.pgm", out}, 1,
       "above_maxval.pgm: sample 101 at pixel 2 exceeds the file's maxval 100"},
      {"plain-text PGM", {"tonemap", "{dir}/ascii.pgm", out}, 1, "ascii.pgm: plain-text"},
      {"raw size mismatch",
       {"yuv2rgb", "{dir}/frame.yuv", out, "--size", "384x255", "--format", "yuv444p"}, 1,
       "frame.yuv: size mismatch: 384x255 yuv444p needs 293760 bytes, the file has 294912"},
      // what the filters take, in the user's terms, with the way out
      {"odd Bayer width, edge", {"demosaic-edge", "{dir}/odd_width.pgm", out}, 1,
       "odd_width.pgm: an 8-bit Bayer PGM of 37x8; the edge demosaic needs at least 36 x 4 and "
       "an even width; use --crop 0,0,36,8"},
      {"odd Bayer width, matrix", {"demosaic-matrix", "{dir}/odd_width.pgm", out}, 1,
       "odd_width.pgm: an 8-bit Bayer PGM of 37x8; the matrix demosaic needs at least 20 x 4, "
       "an even width and an even height; use --crop 0,0,36,8"},
      {"odd height, matrix", {"demosaic-matrix", "{dir}/odd_height.pgm", out}, 1,
       "odd_height.pgm: an 8-bit Bayer PGM of 40x7; the matrix demosaic needs at least 20 x 4, "
       "an even width and an even height; use --crop 0,0,40,6"},
      {"16-bit mosaic too narrow, matrix", {"demosaic-matrix", "{dir}/narrow16.pgm", out}, 1,
       "narrow16.pgm: a 16-bit Bayer PGM of 10x4; the matrix demosaic needs at least 12 x 4"},
      {"colour input to a demosaic", {"demosaic-edge", "{dir}/colour.ppm", out}, 1,
       "colour.ppm: an 8-bit RGB PPM of 40x8; demosaic-edge reads a grey Bayer mosaic"},
      {"grey input to yuv2rgb", {"yuv2rgb", "{dir}/grey8.pgm", out}, 1,
       "grey8.pgm: an 8-bit grey PGM of 40x8; yuv2rgb reads planar YUV"},
      {"edge demosaic too narrow", {"demosaic-edge", "{dir}/narrow.pgm", out}, 1,
       "narrow.pgm: an 8-bit Bayer PGM of 34x8; the edge demosaic needs at least 36 x 4 and an "
       "even width"},
      {"edge demosaic of 16 bits", {"demosaic-edge", mosaic16, out}, 1,
       "coffee_rggb16.png: a 16-bit Bayer PNG of 384x256; the edge demosaic takes 8-bit mosaics; "
       "use demosaic-matrix for 16-bit"},
      {"black level at the white level of a 12-bit PGM",
       {"demosaic-edge", "{dir}/mosaic12.pgm", out, "--black-level", "4095"}, 1,
       "mosaic12.pgm: the black level 4095 of red is not below the white level 4095"},
      {"matrix 8 bits to RGB6", {"demosaic-matrix", mosaic8, out, "--to", "RGB6"}, 1,
       "an 8-bit Bayer PNG of 384x256; demosaic-matrix makes RGB3, RGB4 or YU8p from 8-bit "
       "mosaics; RGB6 needs a 16-bit one"},
      {"matrix 16 bits to RGB3", {"demosaic-matrix", mosaic16, out, "--to", "RGB3", "--bayer",
                                  "BGGR"}, 1,
       "a 16-bit Bayer PNG of 384x256; demosaic-matrix makes RGB6, YUGp or YUfp from 16-bit "
       "mosaics; RGB3 needs an 8-bit one"},
      {"YU8p to RGB6",
       {"yuv2rgb", "{dir}/frame.yuv", out, "--size", "384x256", "--format", "yuv444p", "--to",
        "RGB6"}, 1,
       "frame.yuv: an 8-bit planar YUV raw file of 384x256; yuv444p converts to RGB3 or RGB4; "
       "RGB6 comes from yuv444p16le"},
      {"YUGp to RGB4",
       {"yuv2rgb", "{dir}/frame16.yuv", out, "--size", "384x256", "--format", "yuv444p16le",
        "--to", "RGB4"}, 1,
       "a 16-bit planar YUV raw file of 384x256; yuv444p16le converts to RGB6 only"},
      {"YU8p narrower than 32", {"yuv2rgb", "{dir}/narrow.yuv", out, "--size", "31x2", "--format", "yuv444p"}, 1,
       "narrow.yuv: an 8-bit planar YUV raw file of 31x2; YUV to RGB needs at least 32 x 1"},
      {"tone mapping of 8 bits", {"tonemap", mosaic8, out, "--bayer", "GRBG"}, 1,
       "coffee_rggb8.png: an 8-bit Bayer PNG of 384x256; tone mapping takes 16-bit mosaics or "
       "16-bit grey pictures (--mono)"},
      {"tone mapping, too narrow", {"tonemap", "{dir}/narrow16.pgm", out}, 1,
       "narrow16.pgm: a 16-bit Bayer PGM of 10x4; tone mapping needs at least 16 x 2"},
      {"sharpness of 8-bit grey", {"sharpen", "{dir}/grey8.pgm", out}, 1,
       "grey8.pgm: an 8-bit grey PGM of 40x8; sharpness and denoise takes 16-bit grey pictures "
       "(gray16le) or yuv444p16le"},
      {"sharpness of a 16-bit mosaic named by --format",
       {"sharpen", "{dir}/frame16.yuv", out, "--size", "384x768", "--format", "bayer_rggb16le"}, 1,
       "frame16.yuv: \"RG16\" from --format; sharpness and denoise takes 16-bit grey pictures"},
      {"crop beyond the picture", {"demosaic-edge", mosaic8, out, "--crop", "10,0,380,256"}, 1,
       "--crop 10,0,380,256 reaches beyond " + mosaic8 + ": an 8-bit grey PNG of 384x256"},
      {"crop to an odd size", {"demosaic-edge", mosaic8, out, "--crop", "1,1,101,60"}, 1,
       "an 8-bit Bayer PNG of 101x60; the edge demosaic needs at least 36 x 4 and an even width; "
       "use --crop 0,0,100,60"},
      {"bad crop", {"demosaic-edge", mosaic8, out, "--crop", "0,0,0,10"}, 2,
       "--crop: expected X,Y,WIDTH,HEIGHT such as 0,0,640,480"},
      {"crop of three numbers", {"demosaic-edge", mosaic8, out, "--crop", "0,0,10"}, 2,
       "--crop: expected X,Y,WIDTH,HEIGHT"},
      // module and processor
      {"module missing", {"demosaic-edge", mosaic8, out, "--module", "{dir}/none.so"}, 1,
       "cannot load module '{dir}/none.so'"},
      {"module not a library", {"tonemap", mosaic16, out, "--module", "{dir}/text.png"}, 1,
       "cannot load module '{dir}/text.png'"},
      {"module without the export", {"sharpen", mosaic16, out, "--module", libpng_path()}, 1,
       "it has no tavrix_img_filter_get_function_address"},
      {"info, module missing", {"info", "--module", "{dir}/none.so"}, 1, "cannot load module"},
      {"processor without AVX2", {"yuv2rgb", "{dir}/frame.yuv", out, "--size", "384x256",
                                  "--format", "yuv444p", "--cpu-features", "0x3FF"}, 1,
       "bit 0x400 (AVX2 and FMA) is clear"},
      // outputs
      {"output folder missing", {"demosaic-edge", mosaic8, "{dir}/nodir/out.png"}, 1,
       "nodir/out.png: cannot create: No such file or directory"},
      {"one plane file's name is a folder",
       {"demosaic-matrix", mosaic16, "{dir}/planes.png", "--to", "YUGp"}, 1,
       "planes.U.png: is a directory"},
      {"output is a folder", {"demosaic-edge", mosaic8, "{dir}/folder.png"}, 1,
       "folder.png: is a directory; name a file in it"},
      {"output is the input", {"demosaic-edge", "{dir}/grey8.pgm", "{dir}/grey8.pgm"}, 2,
       "grey8.pgm is the input file {dir}/grey8.pgm; writing it would destroy the input"},
      // mosaic had no such check and replaced the photograph with its mosaic
      {"mosaic onto its photograph", {"mosaic", "--bayer", "RGGB", "{dir}/photo.png", "{dir}/photo.png"}, 2,
       "photo.png is the input file {dir}/photo.png; writing it would destroy the input"},
      {"mosaic onto a link to its photograph", {"mosaic", "{dir}/grey8.pgm", "{dir}/grey8_link.png"}, 2,
       "grey8_link.png is the input file"},
      {"output is a hard link to the input", {"demosaic-edge", "{dir}/grey8.pgm", "{dir}/grey8_hard.png"}, 2,
       "grey8_hard.png is the input file"},
      {"output is a symbolic link to the input", {"demosaic-edge", "{dir}/grey8.pgm", "{dir}/grey8_link.png"}, 2,
       "grey8_link.png is the input file"},
      {"RGB into a .pgm", {"demosaic-edge", mosaic8, "{dir}/out.pgm"}, 1,
       "out.pgm: a .pgm file holds grey pictures and this output is RGB (\"RGB4\"); name it .ppm or .png"},
      {"grey into a .ppm", {"tonemap", mosaic16, "{dir}/out.ppm"}, 1,
       "out.ppm: a .ppm file holds colour pictures and this output is grey (\"RG16\"); name it .pgm or .png"},
      {"planar YUV to standard output", {"demosaic-matrix", mosaic16, "-", "--to", "YUGp"}, 1,
       "-: standard output takes one picture and this output is planar YUV (\"YUGp\")"},
      // the command line
      {"--bayer contradicts --format",
       {"demosaic-matrix", "{dir}/mosaic.raw", out, "--size", "384x256", "--format", "bayer_grbg8",
        "--bayer", "RGGB"}, 2,
       "--bayer RGGB contradicts --format bayer_grbg8, which is a GRBG mosaic; give one of them"},
      {"PNG compression 10", {"demosaic-edge", mosaic8, out, "--png-compression", "10"}, 2,
       "--png-compression: expected a whole number from 0 to 9, got '10'"},
      {"unknown option", {"demosaic-edge", mosaic8, out, "--bogus"}, 2,
       "unknown option '--bogus' (see 'tavrix-filter demosaic-edge --help')"},
      {"no output", {"sharpen", mosaic16}, 2, "sharpen needs INPUT and OUTPUT"},
      {"option without its value", {"tonemap", mosaic16, out, "--gain"}, 2, "--gain needs a value"},
      {"bad thread count", {"tonemap", mosaic16, out, "--threads", "0"}, 2,
       "--threads: expected a whole number from 1 to 256, got '0'"},
      {"bad number", {"tonemap", mosaic16, out, "--gain", "1.5x"}, 2,
       "--gain: expected a number from 0 to 16, got '1.5x'"},
      // every number option: not finite, or outside the range its help states
      {"saturation nan", {"demosaic-matrix", mosaic8, out, "--saturation", "nan"}, 2,
       "--saturation: expected a number from 0 to 4, got 'nan'"},
      {"contrast inf", {"demosaic-matrix", mosaic8, out, "--contrast", "inf"}, 2,
       "--contrast: expected a number from -1 to 1, got 'inf'"},
      {"brightness too large", {"demosaic-matrix", mosaic16, out, "--brightness", "1.5"}, 2,
       "--brightness: expected a number from -1 to 1, got '1.5'"},
      {"hue beyond a half-turn", {"demosaic-matrix", mosaic8, out, "--hue", "-1.01"}, 2,
       "--hue: expected a number from -1 to 1, got '-1.01'"},
      {"sharpness 15", {"sharpen", mosaic16, out, "--sharpness", "15"}, 2,
       "--sharpness: expected a whole number from 0 to 14, got '15'"},
      {"denoise 26", {"sharpen", mosaic16, out, "--denoise", "26"}, 2,
       "--denoise: expected a whole number from -1 to 25, got '26'"},
      {"intensity 9", {"tonemap", mosaic16, out, "--intensity", "9"}, 2,
       "--intensity: expected a number from -8 to 8, got '9'"},
      {"gain -1", {"tonemap", mosaic16, out, "--gain", "-1"}, 2,
       "--gain: expected a number from 0 to 16, got '-1'"},
      {"offset -inf", {"tonemap", mosaic16, out, "--offset", "-inf"}, 2,
       "--offset: expected a number from -1 to 1, got '-inf'"},
      {"global mix nan", {"tonemap", mosaic16, out, "--global-mix", "NaN"}, 2,
       "--global-mix: expected a number from 0 to 1, got 'NaN'"},
      {"global level too large", {"tonemap", mosaic16, out, "--global-level", "2"}, 2,
       "--global-level: expected a number from 0 to 1, got '2'"},
      {"tone contrast negative", {"tonemap", mosaic16, out, "--contrast", "-0.5"}, 2,
       "--contrast: expected a number from 0 to 4, got '-0.5'"},
      // develop's tone and sharpness options take tonemap's and sharpen's
      // ranges (before, --intensity 100, --tone-contrast -5 and --tone-gain
      // -3 were accepted there)
      {"develop intensity 100", {"develop", mosaic16, out, "--tonemap", "--intensity", "100"}, 2,
       "--intensity: expected a number from -8 to 8, got '100'"},
      {"develop tone contrast -5", {"develop", mosaic16, out, "--tone-contrast", "-5"}, 2,
       "--tone-contrast: expected a number from 0 to 4, got '-5'"},
      {"develop tone gain -3", {"develop", mosaic16, out, "--tone-gain", "-3"}, 2,
       "--tone-gain: expected a number from 0 to 16, got '-3'"},
      {"develop exposure 9", {"develop", mosaic16, out, "--exposure", "9"}, 2,
       "--exposure: expected a number from -8 to 8, got '9'"},
      {"develop denoise 26", {"develop", mosaic16, out, "--denoise", "26"}, 2,
       "--denoise: expected a whole number from -1 to 25, got '26'"},
      {"number too large for a float", {"tonemap", mosaic16, out, "--gain", "1e40"}, 2,
       "--gain: expected a number from 0 to 16, got '1e40'"},
      {"repeat 0", {"tonemap", mosaic16, out, "--repeat", "0"}, 2,
       "--repeat: expected a whole number from 1 to 100000, got '0'"},
      {"matrix element nan", {"demosaic-edge", mosaic8, out, "--matrix", "1,0,0,0,nan,0,0,0,1"}, 2,
       "--matrix: expected nine numbers"},
      {"bad matrix", {"demosaic-edge", mosaic8, out, "--matrix", "1,0,0"}, 2,
       "--matrix: expected nine numbers"},
      {"matrix element too large",
       {"demosaic-matrix", mosaic8, out, "--matrix", "1,0,0,0,1,0,0,0,600"}, 2,
       "--matrix: element 9 is outside"},
      {"bad size", {"yuv2rgb", "{dir}/frame.yuv", out, "--size", "384", "--format", "yuv444p"}, 2,
       "--size: expected WIDTHxHEIGHT"},
      {"size without format", {"yuv2rgb", "{dir}/frame.yuv", out, "--size", "384x256"}, 2,
       "--size and --format go together"},
      {"unknown raw format",
       {"yuv2rgb", "{dir}/frame.yuv", out, "--size", "384x256", "--format", "nv12"}, 2,
       "--format: unknown raw format 'nv12'"},
      {"unknown destination code", {"demosaic-edge", mosaic8, out, "--to", "RGB6"}, 2,
       "--to: expected one of RGB3, RGB4, got 'RGB6'"},
      {"unknown Bayer pattern", {"demosaic-edge", mosaic8, out, "--bayer", "RGBG"}, 2,
       "--bayer: expected one of RGGB, GRBG, GBRG, BGGR"},
      {"unknown output type", {"demosaic-edge", mosaic8, "{dir}/out.jpg"}, 2,
       "out.jpg: unknown output type '.jpg'"},
      {"unknown subcommand", {"demosaic"}, 2, "unknown subcommand 'demosaic'"},
      {"no subcommand", {}, 2, "no subcommand given"},
  };
}

std::string with_dir(std::string s, const scratch_dir& dir) {
  for (size_t at; (at = s.find("{dir}")) != std::string::npos;)
    s.replace(at, 5, dir.path().string());
  return s;
}

// Each case: its exit status, one line on stderr with the expected words,
// nothing on stdout, and no file (complete, partial or temporary) left.
TEST(BadInvocations, FailWithOneLineAndLeaveNoFiles) {
  const scratch_dir dir;
  prepare_bad_files(dir);
  const std::set<std::string> before = files_in(dir.path());
  for (const bad_case& c : bad_cases()) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(with_dir(a, dir));
    const outcome r = run_tool(args);
    const std::string context = std::string(c.name) + ": " + describe(args, r);
    EXPECT_EQ(r.status, c.status) << context;
    EXPECT_NE(r.err.find(with_dir(c.message, dir)), std::string::npos) << context;
    EXPECT_EQ(r.err.rfind("tavrix-filter: ", 0), 0u) << context;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << context;
    EXPECT_EQ(r.err.back(), '\n') << context;
    EXPECT_EQ(r.out, "") << context;
    EXPECT_EQ(files_in(dir.path()), before) << context;
  }
}

// gAMA of a PNG file in units of 1/100000, or 0 without one.
int png_gamma(const std::string& path) {
  png_memory file{read_bytes(path)};
  png_error_jump err;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, on_png_error, nullptr);
  png_infop info = png_create_info_struct(png);
  png_fixed_point gamma = 0;
  if (!setjmp(err.jump)) {
    png_set_read_fn(png, &file, read_png_memory);
    png_read_info(png, info);
    if (!png_get_gAMA_fixed(png, info, &gamma)) gamma = 0;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return int(gamma);
}

// Every compression level stores the same pixels; RGB from a 16-bit
// (linear) mosaic says it is linear, so viewers do not show it dark, and
// 8-bit and tone-mapped frames say they are display-referred.
TEST(PngOutput, LevelsStoreTheSamePixelsAndLinearRgbIsTagged) {
  const scratch_dir dir;
  std::vector<uint8_t> first;
  std::vector<uintmax_t> sizes;
  for (const char* level : {"0", "1", "6", "9"}) {
    const std::string out = dir / (std::string("m") + level + ".png");
    const std::vector<std::string> args{"demosaic-matrix", mosaic16, out, "--png-compression", level};
    const outcome r = run_tool(args);
    ASSERT_EQ(r.status, 0) << describe(args, r);
    const picture p = decode_png(out);
    if (first.empty()) first = p.samples;
    EXPECT_EQ(p.samples, first) << level;
    EXPECT_EQ(png_gamma(out), 100000) << level;
    sizes.push_back(fs::file_size(out));
  }
  EXPECT_GT(sizes[0], sizes[1]);
  EXPECT_GT(sizes[1], sizes[3]);
  ASSERT_EQ(run_tool({"demosaic-matrix", mosaic8, dir / "m8.png"}).status, 0);
  EXPECT_EQ(png_gamma(dir / "m8.png"), 45455);  // 8-bit RGB of sRGB-encoded samples
  // A tone-mapped mosaic is display-referred, and so is its RGB.
  ASSERT_EQ(run_tool({"tonemap", mosaic16, dir / "tm.png"}).status, 0);
  EXPECT_EQ(png_gamma(dir / "tm.png"), 45455);
  ASSERT_EQ(run_tool({"demosaic-matrix", dir / "tm.png", dir / "tm_rgb.png"}).status, 0);
  EXPECT_EQ(png_gamma(dir / "tm_rgb.png"), 45455);
}

// ---- outputs that are not a new regular file ----

// "-" is standard output; /dev/null and a FIFO are written in place and stay
// what they are; a symbolic link's target is replaced and the link kept.
TEST(OutputTargets, StandardOutputDevicesFifosAndLinks) {
  const scratch_dir dir;
  const std::vector<std::string> edge{"demosaic-edge", mosaic8};
  auto run = [&](const std::string& output) {
    std::vector<std::string> args = edge;
    args.push_back(output);
    const outcome r = run_tool(args);
    EXPECT_EQ(r.status, 0) << describe(args, r);
    return r;
  };
  run(dir / "plain.png");
  const std::vector<uint8_t> want = read_bytes(dir / "plain.png");

  const outcome to_stdout = run("-");
  EXPECT_EQ(std::vector<uint8_t>(to_stdout.out.begin(), to_stdout.out.end()), want);

  run("/dev/null");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // A device node in a writable folder is written, not replaced by a file
  // (making one needs root; elsewhere this part is skipped).
  const std::string node = dir / "null";
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    run(node);
    EXPECT_TRUE(fs::is_character_file(node));
  }

  const std::string fifo = dir / "pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<uint8_t> through_fifo;
  std::thread reader([&] { through_fifo = read_bytes(fifo); });
  run(fifo);
  // Should the program not have opened the FIFO, this frees the reader.
  const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (unblock >= 0) close(unblock);
  reader.join();
  EXPECT_EQ(through_fifo, want);
  EXPECT_TRUE(fs::is_fifo(fifo));

  fs::create_directory(dir / "real");
  write_text(dir / "real/target.png", "old");
  fs::create_symlink("real/target.png", dir / "link.png");
  run(dir / "link.png");
  EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
  EXPECT_EQ(read_bytes(dir / "real/target.png"), want);
  EXPECT_EQ(files_in(dir.path() / "real"), std::set<std::string>{"target.png"});
}

// A signal while the output is being written removes the temporary file.
TEST(OutputTargets, SigtermLeavesNoTemporaryFile) {
  const scratch_dir dir;
  std::mt19937 rng(1);
  const int w = 4096, h = 2048;  // 16 MB of noise at compression 9: seconds of writing
  write_bytes(dir / "noise.raw", random_picture(rng, w, h, 1, 2, 65535).samples);
  const std::string out_dir = dir / "out";
  fs::create_directory(out_dir);
  std::vector<std::string> argv_s{TAVRIX_FILTER_PATH, "tonemap", dir / "noise.raw", out_dir + "/n.png",
                                  "--mono", "--size", "4096x2048", "--format", "gray16le",
                                  "--png-compression", "9"};
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  bool saw_temporary = false;
  for (int i = 0; i < 60000 && !saw_temporary; ++i) {
    saw_temporary = !files_in(out_dir).empty();
    if (!saw_temporary) usleep(500);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(saw_temporary) << "the program wrote nothing";
  // A signal that arrives after the finished picture took its name leaves
  // that picture; at no moment is a temporary file left behind.
  const std::set<std::string> left = files_in(out_dir);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(left.empty() || left == std::set<std::string>{"n.png"});
  } else {  // finished before the signal arrived: then the file is whole
    EXPECT_EQ(left, std::set<std::string>{"n.png"});
  }
}

// Runs tavrix-filter with `args`, the signals in `ignored` ignored as a
// parent (nohup, a shell's background job) leaves them; returns its pid.
pid_t spawn_tool(std::vector<std::string> args, std::initializer_list<int> ignored = {}) {
  args.insert(args.begin(), TAVRIX_FILTER_PATH);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigfillset(&defaults);
  for (int sig : ignored) sigdelset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // Ignored in this process while spawning: the child inherits it.
  std::vector<struct sigaction> saved(ignored.size());
  size_t k = 0;
  for (int sig : ignored) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(sig, &ignore, &saved[k++]);
  }
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  k = 0;
  for (int sig : ignored) sigaction(sig, &saved[k++], nullptr);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Under nohup a SIGHUP, in a shell's background job a SIGINT, did end the
// program (exit 129, no output) because its handlers replaced the
// inherited "ignore". A signal the parent ignores now changes nothing.
TEST(OutputTargets, SignalsTheParentIgnoresStayIgnored) {
  const scratch_dir dir;
  std::mt19937 rng(3);
  write_bytes(dir / "noise.raw", random_picture(rng, 2048, 1024, 1, 2, 65535).samples);
  for (int sig : {SIGHUP, SIGINT}) {
    const std::string out_dir = dir / ("out" + std::to_string(sig));
    fs::create_directory(out_dir);
    const pid_t pid = spawn_tool({"tonemap", dir / "noise.raw", out_dir + "/n.png", "--mono",
                                  "--size", "2048x1024", "--format", "gray16le",
                                  "--png-compression", "9"},
                                 {sig});
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 60000 && files_in(out_dir).empty(); ++i) usleep(500);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sig << ": status " << status;
    EXPECT_EQ(files_in(out_dir), std::set<std::string>{"n.png"}) << sig;
  }
}

// Runs tavrix-filter with rename_shim.c preloaded and `variable` set to
// `mark`.
outcome run_with_rename_shim(const std::vector<std::string>& args, const char* variable,
                             const std::string& mark) {
  std::vector<std::string> env_s = {std::string("LD_PRELOAD=") + TAVRIX_RENAME_SHIM_PATH,
                                    std::string(variable) + "=" + mark,
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
      env_s.push_back(*e);
  std::vector<char*> env;
  for (std::string& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_s{TAVRIX_FILTER_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  char err_name[] = "/tmp/tavrix-tool-err-XXXXXX";
  const int err_fd = mkstemp(err_name);
  unlink(err_name);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  outcome r;
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.err = slurp_fd(err_fd);
  return r;
}

// A SIGINT between the renames of a plane set left new Y and U files beside
// an old V, and a rename that failed removed the new Y and U, leaving
// neither set. The renames now run with the signals held (the set is
// replaced whole, then the signal ends the program), and a failed one puts
// the old files back.
TEST(OutputTargets, PlaneSetsAreReplacedWholeOrNotAtAll) {
  const scratch_dir dir;
  const std::string set = dir / "p.png";
  const auto planes = [&] {
    std::vector<std::vector<uint8_t>> p;
    for (const char* name : {"p.Y.png", "p.U.png", "p.V.png"}) p.push_back(read_bytes(dir / name));
    return p;
  };
  const std::vector<std::string> make = {"demosaic-matrix", mosaic16, set, "--to", "YUGp",
                                         "--png-compression", "0"};
  std::vector<std::string> next = make;
  next.insert(next.end(), {"--saturation", "0"});
  ASSERT_EQ(run_tool(next).status, 0);
  const auto new_set = planes();
  for (const char* plane : {"p.U.png", "p.V.png"}) {
    ASSERT_EQ(run_tool(make).status, 0);
    const auto old_set = planes();
    ASSERT_NE(old_set, new_set);

    const outcome failed = run_with_rename_shim(next, "TAVRIX_TEST_RENAME_FAIL", plane);
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(failed.err.find(std::string(plane) + ": cannot write: Input/output error"),
              std::string::npos) << failed.err;
    EXPECT_TRUE(planes() == old_set) << plane;
    EXPECT_EQ(files_in(dir.path()).size(), 3u) << plane;

    const outcome signalled = run_with_rename_shim(next, "TAVRIX_TEST_RENAME_SIGNAL", plane);
    EXPECT_EQ(signalled.status, 128 + SIGINT) << signalled.err;
    EXPECT_TRUE(planes() == new_set) << plane;
    EXPECT_EQ(files_in(dir.path()).size(), 3u) << plane;
  }
}

// The temporary name took about 21 characters more than the output's, so a
// legal 244-character name was refused ("File name too long"); the
// temporary's own part is shortened instead.
TEST(OutputTargets, LongestLegalNamesAreWritten) {
  const scratch_dir dir;
  for (const size_t length : {244u, 255u}) {
    const std::string name = dir / (std::string(length - 4, 'n') + ".png");
    const outcome r = run_tool({"demosaic-edge", mosaic8, name});
    EXPECT_EQ(r.status, 0) << length << ": " << r.err;
    EXPECT_TRUE(fs::exists(name)) << length;
    fs::remove(name);
  }
  const std::string set = dir / (std::string(240, 'p') + ".png");  // planes: 242 characters
  EXPECT_EQ(run_tool({"demosaic-matrix", mosaic16, set, "--to", "YUGp"}).status, 0);
  EXPECT_EQ(files_in(dir.path()).size(), 3u);
}

// A full disk said "cannot write PNG: Write Error"; the system's reason is
// given now, for every kind of output.
TEST(OutputTargets, WriteErrorsGiveTheSystemsReason) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const char* command : {"demosaic-edge", "tonemap"}) {
    const outcome r =
        run_tool({command, std::string(command) == "tonemap" ? mosaic16 : mosaic8, "/dev/full"});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("/dev/full: cannot write PNG: No space left on device"),
              std::string::npos) << r.err;
  }
}

// A file that is no picture is refused after its first bytes: the program
// ends while the writer of a FIFO still holds it open.
TEST(OutputTargets, NonImageInputIsRefusedAfterItsHeader) {
  const scratch_dir dir;
  const std::string fifo = dir / "in.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> tool_done{false}, writer_closed{false};
  std::thread writer([&] {
    FILE* f = std::fopen(fifo.c_str(), "wb");
    std::fputs("GIF89a, not a PNG at all", f);
    std::fflush(f);
    for (int i = 0; i < 3000 && !tool_done; ++i) usleep(10000);
    writer_closed = true;
    std::fclose(f);
  });
  const outcome r = run_tool({"demosaic-edge", fifo, dir / "out.png"});
  EXPECT_FALSE(writer_closed) << "the program read on to the end of the file";
  tool_done = true;
  // Should the program not have opened the FIFO, this frees the writer.
  const int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (unblock >= 0) close(unblock);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a PNG, PGM or PPM file"), std::string::npos) << r.err;
}

// ---- round trips ----

struct round_trip {
  const char* name;
  std::vector<std::string> args;  // subcommand, input, options; "{dir}" as above
  std::function<std::vector<uint8_t>(const scratch_dir&)> expected;
};

const std::vector<int16_t> warm_matrix = {80, -8, -8, -4, 72, -4, -8, -8, 80};
const std::string warm_matrix_text = "1.25,-0.125,-0.125,-0.0625,1.125,-0.0625,-0.125,-0.125,1.25";

std::vector<round_trip> round_trips() {
  const std::string yuv_raw[] = {"--size", "384x256", "--format", "yuv444p"};
  return {
      {"edge RGB4", {"demosaic-edge", mosaic8},
       [](const scratch_dir&) { return direct_edge(load_png(mosaic8, code("RGGB")), code("RGB4"), colour({}, false)); }},
      {"edge RGB3, smoothing and matrix",
       {"demosaic-edge", mosaic8, "--to", "RGB3", "--smooth-green", "--matrix", warm_matrix_text},
       [](const scratch_dir&) { return direct_edge(load_png(mosaic8, code("RGGB")), code("RGB3"), colour(warm_matrix, true)); }},
      {"edge, BGGR", {"demosaic-edge", mosaic8, "--bayer", "BGGR", "--smooth-green"},
       [](const scratch_dir&) { return direct_edge(load_png(mosaic8, code("BA81")), code("RGB4"), colour({}, true)); }},
      {"edge, odd height", {"demosaic-edge", "{dir}/rggb8_255.pgm", "--bayer", "GRBG"},
       [](const scratch_dir& d) { return direct_edge(load_pnm_as(d / "rggb8_255.pgm", code("GRBG")), code("RGB4"), colour({}, false)); }},
      // A crop at an odd column or line moves the mosaic's colours: RGGB
      // cropped at (1, 1) starts with blue, at (3, 2) with green then red.
      {"edge, cropped at an odd column and line", {"demosaic-edge", mosaic8, "--crop", "1,1,200,100"},
       [](const scratch_dir&) { return direct_edge(cropped(load_png(mosaic8, code("RGGB")), code("BA81"), 1, 1, 200, 100), code("RGB4"), colour({}, false)); }},
      {"matrix 16, cropped at an odd column", {"demosaic-matrix", mosaic16, "--crop", "3,2,100,50"},
       [](const scratch_dir&) { return direct_matrix(cropped(load_png(mosaic16, code("RG16")), code("BA16"), 3, 2, 100, 50), code("RGB6"), colour({}, false)); }},
      {"matrix 8 to RGB4", {"demosaic-matrix", mosaic8},
       [](const scratch_dir&) { return direct_matrix(load_png(mosaic8, code("RGGB")), code("RGB4"), colour({}, false)); }},
      {"matrix 8 to RGB3, adjusted",
       {"demosaic-matrix", mosaic8, "--to", "RGB3", "--matrix", warm_matrix_text, "--contrast",
        "0.3", "--brightness", "-0.05", "--saturation", "1.4", "--hue", "0.1"},
       [](const scratch_dir&) { return direct_matrix(load_png(mosaic8, code("RGGB")), code("RGB3"), colour(warm_matrix, false, 0.3f, -0.05f, 1.4f, 0.1f)); }},
      {"matrix 8 to YU8p, GBRG", {"demosaic-matrix", mosaic8, "--to", "YU8p", "--bayer", "GBRG", "--hue", "-0.25"},
       [](const scratch_dir&) { return direct_matrix(load_png(mosaic8, code("GBRG")), code("YU8p"), colour({}, false, 0, 0, 1, -0.25f)); }},
      {"matrix 16 to RGB6", {"demosaic-matrix", mosaic16},
       [](const scratch_dir&) { return direct_matrix(load_png(mosaic16, code("RG16")), code("RGB6"), colour({}, false)); }},
      {"matrix 16 to YUGp, adjusted",
       {"demosaic-matrix", mosaic16, "--to", "YUGp", "--contrast", "-0.4", "--saturation", "0.6"},
       [](const scratch_dir&) { return direct_matrix(load_png(mosaic16, code("RG16")), code("YUGp"), colour({}, false, -0.4f, 0, 0.6f)); }},
      {"matrix 16 to YUfp, GRBG",
       {"demosaic-matrix", mosaic16, "--to", "YUfp", "--bayer", "GRBG", "--matrix", warm_matrix_text, "--brightness", "0.02"},
       [](const scratch_dir&) { return direct_matrix(load_png(mosaic16, code("BA16")), code("YUfp"), colour(warm_matrix, false, 0, 0.02f)); }},
      {"tone mapping, defaults", {"tonemap", mosaic16},
       [](const scratch_dir&) { return direct_tonemap(load_png(mosaic16, code("RG16")), {0, 0, 0, 0.5f, 2, 0}); }},
      {"tone mapping, all parameters",
       {"tonemap", mosaic16, "--bayer", "GBRG", "--intensity", "1.5", "--global-mix", "0.3",
        "--global-level", "0.2", "--contrast", "0.7", "--gain", "1.8", "--offset", "0.01"},
       [](const scratch_dir&) { return direct_tonemap(load_png(mosaic16, code("GB16")), {1.5f, 0.3f, 0.2f, 0.7f, 1.8f, 0.01f}); }},
      {"tone mapping, odd height", {"tonemap", "{dir}/rggb16_255.pgm", "--bayer", "BGGR"},
       [](const scratch_dir& d) { return direct_tonemap(load_pnm_as(d / "rggb16_255.pgm", code("BG16")), {0, 0, 0, 0.5f, 2, 0}); }},
      {"tone mapping, monochrome", {"tonemap", mosaic16, "--mono", "--contrast", "0.8"},
       [](const scratch_dir&) { return direct_tonemap(load_png(mosaic16, code("Y16 ")), {0, 0, 0, 0.8f, 2, 0}); }},
      {"sharpen Y16", {"sharpen", mosaic16, "--sharpness", "4", "--denoise", "10"},
       [](const scratch_dir&) { return direct_sharpen(load_png(mosaic16, code("Y16 ")), 4, 10); }},
      {"sharpen Y16, odd height, strongest", {"sharpen", "{dir}/rggb16_255.pgm", "--sharpness", "14", "--denoise", "25"},
       [](const scratch_dir& d) { return direct_sharpen(load_pnm_as(d / "rggb16_255.pgm", code("Y16 ")), 14, 25); }},
      {"sharpen YUGp",
       {"sharpen", "{dir}/yuv16.yuv", "--size", "384x256", "--format", "yuv444p16le", "--sharpness", "7", "--denoise", "20"},
       [](const scratch_dir& d) { return direct_sharpen(load_raw(d / "yuv16.yuv", code("YUGp"), sample_w, sample_h), 7, 20); }},
      {"sharpen YUGp, chroma only",
       {"sharpen", "{dir}/yuv16.yuv", "--size", "384x256", "--format", "YUGp", "--denoise", "-1"},
       [](const scratch_dir& d) { return direct_sharpen(load_raw(d / "yuv16.yuv", code("YUGp"), sample_w, sample_h), 0, -1); }},
      {"yuv to RGB4", {"yuv2rgb", yuv8, yuv_raw[0], yuv_raw[1], yuv_raw[2], yuv_raw[3]},
       [](const scratch_dir&) { return direct_yuv(load_raw(yuv8, code("YU8p"), sample_w, sample_h), code("RGB4")); }},
      {"yuv to RGB3, odd height",
       {"yuv2rgb", "{dir}/yuv8_255.yuv", "--size", "384x255", "--format", "yuv444p", "--to", "RGB3"},
       [](const scratch_dir& d) { return direct_yuv(load_raw(d / "yuv8_255.yuv", code("YU8p"), sample_w, 255), code("RGB3")); }},
      {"yuv to RGB4, cropped",
       {"yuv2rgb", yuv8, yuv_raw[0], yuv_raw[1], yuv_raw[2], yuv_raw[3], "--crop", "5,3,64,20"},
       [](const scratch_dir&) { return direct_yuv(cropped(load_raw(yuv8, code("YU8p"), sample_w, sample_h), code("YU8p"), 5, 3, 64, 20), code("RGB4")); }},
      {"yuv16 to RGB6", {"yuv2rgb", "{dir}/yuv16.yuv", "--size", "384x256", "--format", "yuv444p16le"},
       [](const scratch_dir& d) { return direct_yuv(load_raw(d / "yuv16.yuv", code("YUGp"), sample_w, sample_h), code("RGB6")); }},
  };
}

void prepare_round_trip_inputs(const scratch_dir& dir) {
  write_mosaic_crop(dir / "rggb8_255.pgm", mosaic8, 255);
  write_mosaic_crop(dir / "rggb16_255.pgm", mosaic16, 255);
  write_yuv16(dir / "yuv16.yuv", sample_h);
  write_yuv8_crop(dir / "yuv8_255.yuv", 255);
}

// The program's raw output equals a direct call of the same filter on the
// whole frame, and so does every strip split (strip boundaries at odd and
// even lines, the last strip of odd height).
TEST(RoundTrip, EverySubcommandEqualsADirectCallWithAnyThreadCount) {
  const scratch_dir dir;
  prepare_round_trip_inputs(dir);
  for (const round_trip& c : round_trips()) {
    const std::vector<uint8_t> want = c.expected(dir);
    ASSERT_FALSE(want.empty()) << c.name;
    for (const char* threads : {"1", "3", "7"}) {
      const std::string output = dir / "out.raw";
      std::vector<std::string> args;
      for (const std::string& a : c.args) args.push_back(with_dir(a, dir));
      args.insert(args.end(), {output, "--threads", threads});
      const outcome r = run_tool(args);
      ASSERT_EQ(r.status, 0) << c.name << ": " << describe(args, r);
      const std::vector<uint8_t> got = read_bytes(output);
      ASSERT_EQ(got.size(), want.size()) << c.name << " threads " << threads;
      const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
      EXPECT_TRUE(diff.first == got.end())
          << c.name << " threads " << threads << ": first difference at byte "
          << (diff.first - got.begin());
      fs::remove(output);
    }
  }
}

// A developed PNG file is the same bytes for any thread count: its rows
// are compressed in the same bands whether one thread or several encode
// them.
TEST(RoundTrip, PngFilesAreTheSameBytesForAnyThreadCount) {
  const scratch_dir dir;
  for (const char* level : {"1", "6"}) {
    std::vector<std::vector<uint8_t>> files;
    for (const char* threads : {"1", "2", "5"}) {
      const std::string output = dir / (std::string("t") + threads + ".png");
      const std::vector<std::string> args = {"develop", mosaic8, output, "--threads", threads,
                                             "--png-compression", level};
      const outcome r = run_tool(args);
      ASSERT_EQ(r.status, 0) << describe(args, r);
      files.push_back(read_bytes(output));
    }
    EXPECT_TRUE(files[0] == files[1]) << "level " << level << ": 1 and 2 threads differ";
    EXPECT_TRUE(files[0] == files[2]) << "level " << level << ": 1 and 5 threads differ";
  }
}

// The same mosaic read from PNG, 16-bit PGM and raw gives the same result.
TEST(RoundTrip, InputFormatsOfTheSameMosaicAgree) {
  const scratch_dir dir;
  const picture p = decode_png(mosaic16);
  encode_pnm(dir / "m.pgm", p, 65535, "# from the sample\n");
  write_bytes(dir / "m.raw", p.samples);
  std::vector<std::vector<uint8_t>> outputs;
  for (std::vector<std::string> input :
       {std::vector<std::string>{mosaic16}, {dir / "m.pgm"},
        {dir / "m.raw", "--size", "384x256", "--format", "bayer_rggb16le"}}) {
    std::vector<std::string> args{"tonemap"};
    args.insert(args.end(), input.begin(), input.end());
    args.push_back(dir / "out.raw");
    const outcome r = run_tool(args);
    ASSERT_EQ(r.status, 0) << describe(args, r);
    outputs.push_back(read_bytes(dir / "out.raw"));
  }
  EXPECT_EQ(outputs[0], direct_tonemap(load_png(mosaic16, code("RG16")), {0, 0, 0, 0.5f, 2, 0}));
  EXPECT_EQ(outputs[1], outputs[0]);
  EXPECT_EQ(outputs[2], outputs[0]);
}

// A 12-bit PGM (maxval 4095) is filtered on the module's 16-bit scale.
TEST(RoundTrip, TwelveBitPgmIsScaledToFullScale) {
  const scratch_dir dir;
  picture p = decode_png(mosaic16);
  plain_image scaled = load_png(mosaic16, code("RG16"));
  for (size_t i = 0; i < p.samples.size(); i += 2) {
    const int v = (p.samples[i] | p.samples[i + 1] << 8) >> 4;
    p.samples[i] = uint8_t(v);
    p.samples[i + 1] = uint8_t(v >> 8);
    const int full = (2 * v * 65535 + 4095) / (2 * 4095);
    scaled.bytes[i] = uint8_t(full);
    scaled.bytes[i + 1] = uint8_t(full >> 8);
  }
  encode_pnm(dir / "m12.pgm", p, 4095, "");
  const std::vector<std::string> args{"tonemap", dir / "m12.pgm", dir / "out.raw"};
  const outcome r = run_tool(args);
  ASSERT_EQ(r.status, 0) << describe(args, r);
  EXPECT_EQ(read_bytes(dir / "out.raw"), direct_tonemap(scaled, {0, 0, 0, 0.5f, 2, 0}));
}

// A zeroed state looks like a cached all-zero curve to parameters that are
// all zero; the header's helper makes the first call build the curve.
TEST(TonemappingState, HelperMakesTheFirstCallBuildTheCurve) {
  const plain_image mosaic = load_png(mosaic16, code("RG16"));
  const tonemapping_params zero{0, 0, 0, 0, 1, 0};
  const std::vector<uint8_t> built = direct_tonemap(mosaic, zero);
  EXPECT_EQ(direct_tonemap(mosaic, zero, tavrix_tonemapping_state_init), built);
  EXPECT_NE(direct_tonemap(mosaic, zero, [](tonemapping_state*) {}), built);
}

// The README's host example, built from the README as written, demosaics a
// stream of frames exactly as tavrix-filter does each frame.
TEST(ReadmeHost, DemosaicsEveryFrameAsTavrixFilterDoes) {
  const scratch_dir dir;
  std::mt19937 rng(9);
  write_bytes(dir / "f0.raw", decode_png(mosaic8).samples);
  write_bytes(dir / "f1.raw", random_picture(rng, sample_w, sample_h, 1, 1, 255).samples);
  std::vector<uint8_t> frames, want;
  for (const char* f : {"f0", "f1"}) {
    const std::vector<uint8_t> in = read_bytes(dir / (std::string(f) + ".raw"));
    frames.insert(frames.end(), in.begin(), in.end());
    const std::vector<std::string> args{"demosaic-edge", dir / (std::string(f) + ".raw"),
                                        dir / "one.raw", "--size", "384x256", "--format",
                                        "bayer_rggb8"};
    const outcome r = run_tool(args);
    ASSERT_EQ(r.status, 0) << describe(args, r);
    const std::vector<uint8_t> out = read_bytes(dir / "one.raw");
    want.insert(want.end(), out.begin(), out.end());
  }
  write_bytes(dir / "frames.raw", frames);
  const std::string cmd = std::string(TAVRIX_README_HOST_PATH) + " " TAVRIX_MODULE_PATH " 384 256 " +
                          (dir / "frames.raw") + " " + (dir / "rgb4.raw");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(read_bytes(dir / "rgb4.raw"), want);
}

TEST(Timing, RepeatPrintsMedianAndThroughput) {
  const scratch_dir dir;
  const std::vector<std::string> args{"tonemap", mosaic16, dir / "t.png", "--repeat", "3",
                                      "--threads", "2"};
  const outcome r = run_tool(args);
  ASSERT_EQ(r.status, 0) << describe(args, r);
  for (const char* word : {"tonemap", "RG16 -> RG16", "384x256", "threads 2", "strips 2",
                           "runs 3", "median ", " ms", "Mpixel/s"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word << " in " << r.out;
  // Repeating in place must not tone-map the tone-mapped frame again.
  const picture once = decode_png(dir / "t.png");
  EXPECT_EQ(once.samples, direct_tonemap(load_png(mosaic16, code("RG16")), {0, 0, 0, 0.5f, 2, 0}));
}

TEST(Info, ListsModuleProcessorAndFamilies) {
  const outcome r = run_tool({"info"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* word : {"module: ", "tavrix_img_filter_dll_avx2.so", "AVX2 ", "FMA ",
                           TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, TAVRIX_FAMILY_TRANSFORM_BY_EDGE,
                           TAVRIX_FAMILY_SHARPNESS_DENOISE, TAVRIX_FAMILY_TONEMAPPING,
                           TAVRIX_FAMILY_IMAGE_TRANSFORM, "\"YU8p\" -> \"RGB3\" \"RGB4\"",
                           "\"YUGp\" -> \"RGB6\""})
    EXPECT_NE(r.out.find(word), std::string::npos) << word << " in " << r.out;
  EXPECT_NE(r.out.find("tavrix-filter " TAVRIX_IMG_FILTER_VERSION_STRING "\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("module version: " TAVRIX_IMG_FILTER_VERSION_STRING "\n"), std::string::npos)
      << r.out;
  const outcome version = run_tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tavrix-filter " TAVRIX_IMG_FILTER_VERSION_STRING "\n");
  const outcome refused = run_tool({"info", "--cpu-features", "0"});
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out.find("->"), std::string::npos) << refused.out;
}

#if defined(TAVRIX_PORTABLE_MODULE_PATH)
// The portable module says what it is and serves a host whatever bits it
// announces, with the AVX2 module's bytes.
TEST(Info, NamesThePortableModule) {
  const outcome r = run_tool({"info", "--module", TAVRIX_PORTABLE_MODULE_PATH, "--cpu-features", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* word : {"tavrix_img_filter.so", "module kind: portable",
                           "module version: " TAVRIX_IMG_FILTER_VERSION_STRING "\n",
                           "\"YU8p\" -> \"RGB3\" \"RGB4\""})
    EXPECT_NE(r.out.find(word), std::string::npos) << word << " in " << r.out;
  const std::string dir = ::testing::TempDir();
  const std::string in = std::string(TAVRIX_SAMPLES_DIR) + "/coffee_rggb8.png";
  const std::string with_avx2 = dir + "/avx2.ppm", portable = dir + "/portable.ppm";
  ASSERT_EQ(run_tool({"demosaic-edge", in, with_avx2}).status, 0);
  const outcome p = run_tool({"demosaic-edge", in, portable, "--module", TAVRIX_PORTABLE_MODULE_PATH,
                              "--cpu-features", "0"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(read_bytes(with_avx2), read_bytes(portable));
}
#endif

TEST(Help, EverySubcommandDescribesItsOptions) {
  const outcome top = run_tool({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(run_tool({"-h"}).out, top.out);
  for (const char* command :
       {"demosaic-edge", "demosaic-matrix", "tonemap", "sharpen", "yuv2rgb", "info"}) {
    EXPECT_NE(top.out.find(command), std::string::npos) << command;
    const outcome r = run_tool({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(run_tool({command, "-h"}).out, r.out) << command;
    EXPECT_NE(r.out.find("usage: tavrix-filter " + std::string(command)), std::string::npos);
    EXPECT_NE(r.out.find("--module PATH"), std::string::npos) << command;
  }
  // The ranges the bad invocations are checked against are the ones shown.
  EXPECT_NE(run_tool({"tonemap", "--help"}).out.find("(default 0); -8 to 8"), std::string::npos);
  EXPECT_NE(run_tool({"sharpen", "--help"}).out.find("; 0 to 14"), std::string::npos);
}

// ---- readers and writers, against the codecs written above ----

struct read_case {
  const char* name;
  int channels, bytes, maxval;
  std::function<void(const std::string&, const picture&)> write;
  std::optional<raw_layout> raw;
  uint32_t fourcc;  // what a raw --format names
};

TEST(ImageFiles, ReadersReturnTheEncodedSamples) {
  const scratch_dir dir;
  const auto png = [](bool interlaced) {
    return [interlaced](const std::string& p, const picture& pic) { encode_png(p, pic, interlaced); };
  };
  const auto pnm = [](int maxval, std::string comment) {
    return [=](const std::string& p, const picture& pic) { encode_pnm(p, pic, maxval, comment); };
  };
  const auto raw = [](const std::string& p, const picture& pic) { write_bytes(p, pic.samples); };
  const read_case cases[] = {
      {"PNG grey 8", 1, 1, 255, png(false), std::nullopt, 0},
      {"PNG grey 16", 1, 2, 65535, png(false), std::nullopt, 0},
      {"PNG grey 16 interlaced", 1, 2, 65535, png(true), std::nullopt, 0},
      {"PNG RGB 8", 3, 1, 255, png(false), std::nullopt, 0},
      {"PNG RGB 16", 3, 2, 65535, png(false), std::nullopt, 0},
      {"PGM 8 with a comment", 1, 1, 255, pnm(255, "# made by a test\n"), std::nullopt, 0},
      {"PGM 16", 1, 2, 65535, pnm(65535, ""), std::nullopt, 0},
      {"PGM 12 bits as in the file, maxval kept", 1, 2, 4095, pnm(4095, "#a\n#b\n"), std::nullopt, 0},
      {"PPM 16", 3, 2, 65535, pnm(65535, ""), std::nullopt, 0},
      {"PPM 8 of maxval 100", 3, 1, 100, pnm(100, ""), std::nullopt, 0},
      {"raw gray16le", 1, 2, 65535, raw, raw_layout{13, 7, "gray16le"}, 0},
      {"raw bayer_grbg8", 1, 1, 255, raw, raw_layout{13, 7, "bayer_grbg8"}, code("GRBG")},
      {"raw bayer_bggr16le", 1, 2, 65535, raw, raw_layout{13, 7, "bayer_bggr16le"}, code("BG16")},
      {"raw code Y16", 1, 2, 65535, raw, raw_layout{13, 7, "Y16"}, code("Y16 ")},
  };
  std::mt19937 rng(11);
  for (const read_case& c : cases) {
    const picture p = random_picture(rng, 13, 7, c.channels, c.bytes, c.maxval);
    const std::string path = dir / "in";
    c.write(path, p);
    const raster r = read_image(path, c.raw);
    EXPECT_EQ(r.width, 13) << c.name;
    EXPECT_EQ(r.height, 7) << c.name;
    EXPECT_EQ(r.channels, c.channels) << c.name;
    EXPECT_EQ(r.bytes_per_sample, c.bytes) << c.name;
    EXPECT_EQ(r.planes, 1) << c.name;
    EXPECT_EQ(r.fourcc, c.fourcc) << c.name;
    EXPECT_EQ(r.max_value, c.maxval) << c.name;
    EXPECT_EQ(r.samples, p.samples) << c.name;
  }
  // Planar raw: three planes, one after another.
  const picture planes = random_picture(rng, 13, 21, 1, 2, 65535);
  write_bytes(dir / "p.yuv", planes.samples);
  const raster r = read_image(dir / "p.yuv", raw_layout{13, 7, "yuv444p16le"});
  EXPECT_EQ(r.planes, 3);
  EXPECT_EQ(r.fourcc, code("YUGp"));
  const host_image image = to_host_image(r, code("YUGp"));
  EXPECT_EQ(std::memcmp(image.line(6, 2), planes.samples.data() + 2 * (13 * 20), 26), 0);
}

void encode_png_of_type(const std::string& path, int w, int h, int colour_type,
                        const std::vector<uint8_t>& samples,
                        const std::vector<png_color>& palette = {},
                        const std::vector<uint8_t>& transparency = {}) {
  png_layout l;
  l.width = w;
  l.height = h;
  l.colour_type = colour_type;
  l.palette = palette;
  l.transparency = transparency;
  encode_png_as(path, l, samples);
}

// Alpha is dropped and said so; a palette with transparency is expanded.
TEST(ImageFiles, AlphaIsDroppedAndPaletteTransparencyExpanded) {
  const scratch_dir dir;
  const std::vector<uint8_t> grey_alpha = {10, 255, 20, 0, 30, 128, 40, 1};
  encode_png_of_type(dir / "ga.png", 2, 2, PNG_COLOR_TYPE_GRAY_ALPHA, grey_alpha);
  raster r = read_image(dir / "ga.png", std::nullopt);
  EXPECT_EQ(r.channels, 1);
  EXPECT_EQ(r.samples, (std::vector<uint8_t>{10, 20, 30, 40}));
  EXPECT_STREQ(r.dropped_alpha, "grey+alpha");

  const std::vector<uint8_t> rgba = {1, 2, 3, 0, 4, 5, 6, 255};
  encode_png_of_type(dir / "rgba.png", 2, 1, PNG_COLOR_TYPE_RGB_ALPHA, rgba);
  r = read_image(dir / "rgba.png", std::nullopt);
  EXPECT_EQ(r.channels, 3);
  EXPECT_EQ(r.samples, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_STREQ(r.dropped_alpha, "RGBA");

  const std::vector<png_color> palette = {{200, 0, 0}, {0, 100, 50}, {7, 8, 9}};
  encode_png_of_type(dir / "pal.png", 3, 1, PNG_COLOR_TYPE_PALETTE, {2, 0, 1}, palette, {0, 128});
  r = read_image(dir / "pal.png", std::nullopt);
  EXPECT_EQ(r.channels, 3);
  EXPECT_EQ(r.samples, (std::vector<uint8_t>{7, 8, 9, 200, 0, 0, 0, 100, 50}));
  EXPECT_STREQ(r.dropped_alpha, "palette with transparency");

  encode_png_of_type(dir / "opaque.png", 3, 1, PNG_COLOR_TYPE_PALETTE, {2, 0, 1}, palette);
  r = read_image(dir / "opaque.png", std::nullopt);
  EXPECT_EQ(r.samples, (std::vector<uint8_t>{7, 8, 9, 200, 0, 0, 0, 100, 50}));
  EXPECT_EQ(r.dropped_alpha, nullptr);

  // The program says it in one note and goes on.
  picture mosaic = decode_png(mosaic8);
  std::vector<uint8_t> with_alpha;
  for (uint8_t v : mosaic.samples) with_alpha.insert(with_alpha.end(), {v, 255});
  encode_png_of_type(dir / "mosaic_alpha.png", mosaic.width, mosaic.height,
                     PNG_COLOR_TYPE_GRAY_ALPHA, with_alpha);
  const outcome run = run_tool({"demosaic-edge", dir / "mosaic_alpha.png", dir / "out.raw"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "tavrix-filter: note: " + (dir / "mosaic_alpha.png") +
                         ": the alpha channel of this grey+alpha PNG is dropped\n");
  EXPECT_EQ(read_bytes(dir / "out.raw"),
            direct_edge(load_png(mosaic8, code("RGGB")), code("RGB4"), colour({}, false)));
}

// A 12-bit PNG stores its samples scaled up to 16 bits (here by bit
// replication); with sBIT 12 the reader returns the 12-bit values.
TEST(ImageFiles, PngSignificantBitsGiveTheFilesScale) {
  const scratch_dir dir;
  std::mt19937 rng(3);
  const picture twelve = random_picture(rng, 9, 4, 1, 2, 4095);
  picture stored = twelve;
  for (size_t i = 0; i < stored.samples.size(); i += 2) {
    const int v = stored.samples[i] | stored.samples[i + 1] << 8;
    const int up = v << 4 | v >> 8;
    stored.samples[i] = uint8_t(up);
    stored.samples[i + 1] = uint8_t(up >> 8);
  }
  encode_png(dir / "sbit.png", stored, false, 12);
  const raster r = read_image(dir / "sbit.png", std::nullopt);
  EXPECT_EQ(r.max_value, 4095);
  EXPECT_EQ(r.samples, twelve.samples);
  encode_png(dir / "plain.png", stored, false);
  EXPECT_EQ(read_image(dir / "plain.png", std::nullopt).max_value, 65535);
}

// Every value of several scales lands on the nearest full-scale value
// (halves up): |2 (s max - v full)| <= max, with 0 and max at the ends.
TEST(ImageFiles, ScalingToFullScaleRoundsToNearest) {
  for (const auto& [bytes, max] : std::vector<std::pair<int, int>>{
           {1, 1}, {1, 15}, {1, 100}, {1, 254}, {2, 256}, {2, 1023}, {2, 4095}, {2, 16383},
           {2, 65534}}) {
    raster r;
    r.bytes_per_sample = bytes;
    r.width = max + 1;
    r.max_value = max;
    for (int v = 0; v <= max; ++v) {
      r.samples.push_back(uint8_t(v));
      if (bytes == 2) r.samples.push_back(uint8_t(v >> 8));
    }
    scale_to_full_scale(r);
    const int64_t full = bytes == 1 ? 255 : 65535;
    EXPECT_EQ(r.max_value, full);
    for (int v = 0; v <= max; ++v) {
      const int64_t s = bytes == 1 ? r.samples[size_t(v)]
                                   : r.samples[2 * size_t(v)] | r.samples[2 * size_t(v) + 1] << 8;
      const int64_t twice_error = 2 * (s * max - int64_t(v) * full);
      ASSERT_TRUE(twice_error <= max && twice_error > -max) << "max " << max << " v " << v;
    }
    EXPECT_EQ(r.samples.back(), 255);
  }
}

// What a picture file of an image holds: RGB order, the fourth sample
// dropped, "YUfp" rounded to nearest (ties to even) and clamped to 16 bits.
std::vector<picture> expected_pictures(const host_image& image) {
  const format_info& f = image.format();
  std::vector<picture> out;
  for (int k = 0; k < f.planes; ++k) {
    picture p{image.width(), image.height(), f.channels == 1 ? 1 : 3,
              f.bytes_per_sample == 1 ? 1 : 2, {}};
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const uint8_t* px = image.line(y, k) + x * f.bytes_per_pixel();
        if (f.is_float) {
          float v;
          std::memcpy(&v, px, 4);
          const float c = std::isnan(v) ? 0.f : std::fmin(std::fmax(v, 0.f), 65535.f);
          const uint16_t s = uint16_t(std::nearbyint(c));
          p.samples.push_back(uint8_t(s));
          p.samples.push_back(uint8_t(s >> 8));
        } else {
          const int s = f.bytes_per_sample;
          for (int c = 0; c < p.channels; ++c) {
            const int from = p.channels == 1 ? 0 : 2 - c;  // red is stored third
            p.samples.insert(p.samples.end(), px + from * s, px + from * s + s);
          }
        }
      }
    out.push_back(std::move(p));
  }
  return out;
}

void fill_random(host_image& image, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  const float specials[] = {-3.f, 0.f, 0.5f, 1.5f, 2.5f, 65534.5f, 65535.4f, 70000.f, NAN};
  for (int k = 0; k < image.planes(); ++k)
    for (int y = 0; y < image.height(); ++y) {
      uint8_t* line = image.line(y, k);
      if (image.format().is_float) {
        for (int x = 0; x < image.width(); ++x) {
          const float v = x < 9 ? specials[x] : float(byte(rng) * 257) + 0.25f * byte(rng);
          std::memcpy(line + 4 * x, &v, 4);
        }
      } else {
        for (int i = 0; i < image.line_bytes(); ++i) line[i] = uint8_t(byte(rng));
      }
    }
}

TEST(ImageFiles, WritersStoreTopDownPicturesAndRawBytes) {
  const scratch_dir dir;
  std::mt19937 rng(5);
  for (const char* c : {"RGB3", "RGB4", "RGB6", "Y800", "Y16 ", "RG16", "YU8p", "YUGp", "YUfp"}) {
    const uint32_t fourcc = TAVRIX_FOURCC(c[0], c[1], c[2], c[3]);
    host_image image(fourcc, 19, 6);
    fill_random(image, rng);
    const std::vector<picture> want = expected_pictures(image);
    const char* pnm = image.format().channels == 1 ? ".pgm" : ".ppm";
    for (const char* ext : {".png", pnm, ".pnm"}) {
      const std::string path = dir / (std::string("out") + ext);
      write_image(path, image);
      const std::vector<std::string> names = output_files(path, image.planes());
      ASSERT_EQ(names.size(), want.size()) << c;
      for (size_t k = 0; k < names.size(); ++k) {
        const picture got = std::string(ext) == ".png" ? decode_png(names[k]) : decode_pnm(names[k]);
        EXPECT_EQ(got.width, 19) << c << ext;
        EXPECT_EQ(got.height, 6) << c << ext;
        EXPECT_EQ(got.channels, want[k].channels) << c << ext;
        EXPECT_EQ(got.bytes, want[k].bytes) << c << ext;
        EXPECT_EQ(got.samples, want[k].samples) << c << ext << " plane " << k;
        fs::remove(names[k]);
      }
    }
    write_image(dir / "out.raw", image);
    std::vector<uint8_t> want_raw;
    for (int k = 0; k < image.planes(); ++k)
      for (int y = 0; y < image.height(); ++y)
        want_raw.insert(want_raw.end(), image.line(y, k), image.line(y, k) + image.line_bytes());
    EXPECT_EQ(read_bytes(dir / "out.raw"), want_raw) << c;
    fs::remove(dir / "out.raw");
    EXPECT_TRUE(files_in(dir.path()).empty()) << c;  // no temporary files stay
  }
}

TEST(ImageFiles, PlanarPicturesAreNamedByPlane) {
  EXPECT_EQ(output_files("out/a.b.png", 3),
            (std::vector<std::string>{"out/a.b.Y.png", "out/a.b.U.png", "out/a.b.V.png"}));
  EXPECT_EQ(output_files("x.yuv", 3), std::vector<std::string>{"x.yuv"});
  EXPECT_EQ(output_files("x.png", 1), std::vector<std::string>{"x.png"});
}

// ---- strips ----

// ---- chunks a file claims ----

std::vector<uint8_t> png_chunk(const char* type, const std::vector<uint8_t>& data,
                               uint32_t claimed_length) {
  std::vector<uint8_t> c;
  for (int s = 24; s >= 0; s -= 8) c.push_back(uint8_t(claimed_length >> s));
  c.insert(c.end(), type, type + 4);
  c.insert(c.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32(crc, data.data(), uInt(data.size()));
  for (int s = 24; s >= 0; s -= 8) c.push_back(uint8_t(crc >> s));
  return c;
}

// The message read_image fails with in a child process whose address space
// may grow by only 256 MiB, or how the child died.
std::string read_with_little_address_space(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
    const rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    std::string msg = "read without an error";
    try {
      read_image(path, std::nullopt);
    } catch (const std::exception& e) {
      msg = e.what();
    }
    if (write(fds[1], msg.data(), msg.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the reader died (status " + std::to_string(status) + ")";
  return msg;
}

// A 141-byte file whose text chunk claims 0x7ffffff0 bytes made the reader
// allocate 2 GB before it found that the file ends. Chunks the samples do
// not need are skipped unread, so the file ends early in every case, and a
// real text chunk leaves the samples as they are.
TEST(ImageFiles, PngChunksAreNotAllocatedByTheirClaimedLength) {
  const scratch_dir dir;
  const std::vector<uint8_t> good = read_bytes(mosaic8);
  const std::vector<uint8_t> head(good.begin(), good.begin() + 33);  // signature and IHDR
  const std::vector<uint8_t> text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'};
  // The claim follows the picture's data (before it, the data would be
  // missing and the file refused by its data's length).
  const std::vector<uint8_t> pixels(good.begin(), good.end() - 12);  // without IEND
  for (const char* type : {"tEXt", "zTXt", "iTXt", "iCCP", "sPLT", "eXIf"}) {
    std::vector<uint8_t> file = pixels;
    const std::vector<uint8_t> claim = png_chunk(type, text, 0x7ffffff0u);
    file.insert(file.end(), claim.begin(), claim.begin() + 8 + 10);
    const std::string bomb = dir / (std::string(type) + ".png");
    write_bytes(bomb, file);
    EXPECT_EQ(read_with_little_address_space(bomb), bomb + ": broken PNG file: the file ends early")
        << type;
  }
  std::vector<uint8_t> with_text = head;
  const std::vector<uint8_t> chunk = png_chunk("tEXt", text, uint32_t(text.size()));
  with_text.insert(with_text.end(), chunk.begin(), chunk.end());
  with_text.insert(with_text.end(), good.begin() + 33, good.end());
  write_bytes(dir / "with_text.png", with_text);
  EXPECT_EQ(read_image(dir / "with_text.png", std::nullopt).samples,
            read_image(mosaic8, std::nullopt).samples);
}

TEST(Strips, PlansCoverTheFrameInAlignedStripsOfTheMinimumHeight) {
  for (int granularity : {1, 2})
    for (int min_height : {1, 2, 4, 8})
      for (int height = 1; height <= 70; ++height)
        for (int wanted = 1; wanted <= 9; ++wanted) {
          const std::vector<strip> s = plan_strips(height, wanted, granularity, min_height);
          const std::string at = "h " + std::to_string(height) + " wanted " +
                                 std::to_string(wanted) + " g " + std::to_string(granularity) +
                                 " min " + std::to_string(min_height);
          ASSERT_FALSE(s.empty()) << at;
          ASSERT_LE(int(s.size()), wanted) << at;
          EXPECT_EQ(s.front().first, 0) << at;
          EXPECT_EQ(s.back().end, height) << at;
          for (size_t i = 0; i < s.size(); ++i) {
            if (i > 0) {
              EXPECT_EQ(s[i].first, s[i - 1].end) << at;
            }
            if (s.size() > 1) {
              EXPECT_GE(s[i].end - s[i].first, min_height) << at;
            }
            if (i + 1 < s.size()) {
              EXPECT_EQ(s[i].end % granularity, 0) << at;
            }
          }
          // As many strips as asked for whenever the frame is tall enough.
          if (height >= wanted * (min_height + granularity)) {
            EXPECT_EQ(int(s.size()), wanted) << at;
          }
        }
}

TEST(Strips, PoolRunsEveryTaskOnceAcrossRepeatedRuns) {
  worker_pool pool(3);
  for (int round = 0; round < 50; ++round)
    for (int count = 1; count <= 5; ++count) {
      std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
      pool.run(count, [&](int i) { runs[size_t(i)]++; });
      for (int i = 0; i < count; ++i) ASSERT_EQ(runs[size_t(i)], 1) << count << " " << i;
    }
}

}  // namespace
}  // namespace tavrix::tool
