// SPDX-License-Identifier: MIT
// Hand-made hostile files, generated here (none is stored), each with the
// refusal it must meet: camera raw files whose data lies beyond their end,
// whose compressed data cannot hold the picture they claim (file bombs),
// whose lossless JPEG data is garbage, whose colour matrix or black level
// is nonsense; PNG bombs; headers whose numbers are misread. The bombs run
// under an address-space ceiling: refused before anything large is
// allocated.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

namespace tavrix::tool {
namespace {

namespace fs = std::filesystem;
using test_support::outcome;
using test_support::run_tool;
using test_support::scratch_dir;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_space_limits = false;  // the sanitizer reserves terabytes
#else
constexpr bool address_space_limits = true;
#endif

using bytes = std::vector<uint8_t>;

void put16(bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// ---- a little-endian TIFF/DNG writer that writes whatever it is told ----

enum type : uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, SRATIONAL = 10, FLOAT = 11 };

struct field {
  uint16_t tag, type;
  uint32_t count;
  bytes values;
};

field shorts(uint16_t tag, std::vector<uint32_t> v) {
  field f{tag, SHORT, uint32_t(v.size()), {}};
  for (uint32_t x : v) put16(f.values, x);
  return f;
}
field longs(uint16_t tag, const std::vector<uint32_t>& v) {
  field f{tag, LONG, uint32_t(v.size()), {}};
  for (uint32_t x : v) put32(f.values, x);
  return f;
}
field bytes_of(uint16_t tag, uint16_t t, bytes v) { return {tag, t, uint32_t(v.size()), std::move(v)}; }
field text(uint16_t tag, const std::string& s) {
  bytes v(s.begin(), s.end());
  v.push_back(0);
  return bytes_of(tag, ASCII, v);
}
field srationals(uint16_t tag, const std::vector<std::pair<int32_t, int32_t>>& v) {
  field f{tag, SRATIONAL, uint32_t(v.size()), {}};
  for (auto [n, d] : v) {
    put32(f.values, uint32_t(n));
    put32(f.values, uint32_t(d));
  }
  return f;
}
field floats(uint16_t tag, const std::vector<float>& v) {
  field f{tag, FLOAT, uint32_t(v.size()), {}};
  for (float x : v) {
    uint32_t u;
    std::memcpy(&u, &x, 4);
    put32(f.values, u);
  }
  return f;
}

// One IFD at byte 8, the values that do not fit an entry after it, then
// `data`; fields whose `values` hold the placeholder 0xFFFFFFFF in a LONG
// offset table are pointed at `data` (one offset per element of `parts`).
struct tiff_file {
  std::vector<field> fields;
  bytes data;
  // Offsets of the strips or tiles into `data`, and the field that lists
  // them (273 or 324); other offset fields are written as given.
  std::vector<uint32_t> parts;
  uint16_t parts_tag = 0;

  bytes build() const {
    std::vector<field> all = fields;
    std::stable_sort(all.begin(), all.end(), [](const field& a, const field& b) { return a.tag < b.tag; });
    const uint32_t ifd_size = 2 + 12 * uint32_t(all.size()) + 4;
    uint32_t extra = 0;
    for (const field& f : all)
      if (f.values.size() > 4) extra += uint32_t(f.values.size() + 1) & ~1u;
    if (parts_tag) extra += 4 * uint32_t(parts.size());  // placeholder room
    const uint32_t data_at = 8 + ifd_size + extra;
    bytes out = {'I', 'I', 42, 0};
    put32(out, 8);
    put16(out, uint32_t(all.size()));
    bytes values;
    const uint32_t values_at = 8 + ifd_size;
    for (const field& f : all) {
      put16(out, f.tag);
      put16(out, f.type);
      bytes v = f.values;
      if (f.tag == parts_tag) {
        v.clear();
        for (uint32_t p : parts) put32(v, data_at + p);
      }
      put32(out, f.tag == parts_tag ? uint32_t(parts.size()) : f.count);
      if (v.size() <= 4) {
        v.resize(4, 0);
        out.insert(out.end(), v.begin(), v.end());
      } else {
        put32(out, values_at + uint32_t(values.size()));
        values.insert(values.end(), v.begin(), v.end());
        if (values.size() % 2) values.push_back(0);
      }
    }
    put32(out, 0);
    out.insert(out.end(), values.begin(), values.end());
    out.resize(data_at, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
};

// A DNG of one CFA image of `width` x `height` samples of `bits`, the
// given compression, with everything a raw developer needs; the image data
// and its tables are set by the caller.
tiff_file dng(uint32_t width, uint32_t height, uint32_t bits = 16, uint32_t compression = 1) {
  tiff_file t;
  t.fields = {
      longs(254, {0}),
      longs(256, {width}),
      longs(257, {height}),
      shorts(258, {bits}),
      shorts(259, {compression}),
      shorts(262, {32803}),  // CFA
      text(271, "tavrix"),
      text(272, "hostile"),
      shorts(274, {1}),
      shorts(277, {1}),
      shorts(284, {1}),
      shorts(33421, {2, 2}),
      bytes_of(33422, BYTE, {0, 1, 1, 2}),  // RGGB
      bytes_of(50706, BYTE, {1, 4, 0, 0}),
      bytes_of(50707, BYTE, {1, 1, 0, 0}),
      text(50708, "tavrix hostile"),
      longs(50717, {(1u << bits) - 1}),
      srationals(50721, {{3240, 1000}, {-1537, 1000}, {-499, 1000}, {-969, 1000}, {1876, 1000},
                         {42, 1000}, {56, 1000}, {-204, 1000}, {1057, 1000}}),
      shorts(50778, {21}),
  };
  return t;
}

// Uncompressed 16-bit lines of a smooth picture, in one strip.
tiff_file plain_dng(uint32_t width, uint32_t height, uint32_t bits = 16) {
  tiff_file t = dng(width, height, bits);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) put16(t.data, ((x * 7 + y * 13) << 4) & ((1u << bits) - 1));
  t.fields.push_back(longs(278, {height}));
  t.fields.push_back(longs(279, {uint32_t(t.data.size())}));
  t.fields.push_back(longs(273, {0}));
  t.parts = {0};
  t.parts_tag = 273;
  return t;
}

// `t` with field `f` in place of its own (an offset table given so is
// written as given).
tiff_file with_field(tiff_file t, field f) {
  if (f.tag == t.parts_tag) t.parts_tag = 0;
  for (field& g : t.fields)
    if (g.tag == f.tag) {
      g = std::move(f);
      return t;
    }
  t.fields.push_back(std::move(f));
  return t;
}

// The start of a lossless JPEG stream (SOI, SOF3 of `width` x `height`,
// one component) and `n` more bytes: enough that a decoder starts on it.
bytes ljpeg_head(uint32_t width, uint32_t height, size_t n) {
  bytes b = {0xFF, 0xD8, 0xFF, 0xC3, 0, 11, 16, uint8_t(height >> 8), uint8_t(height),
             uint8_t(width >> 8), uint8_t(width), 1, 0, 0x11, 0};
  b.resize(b.size() + n, 0);
  return b;
}

// A lossless JPEG DNG whose strip or tiles hold `data`.
tiff_file ljpeg_dng(uint32_t width, uint32_t height, bytes data, uint32_t tile = 0) {
  tiff_file t = dng(width, height, 16, 7);
  if (tile) {
    const uint32_t across = (width + tile - 1) / tile, down = (height + tile - 1) / tile;
    t.fields.push_back(longs(322, {tile}));
    t.fields.push_back(longs(323, {tile}));
    t.fields.push_back(longs(325, std::vector<uint32_t>(size_t(across) * down, uint32_t(data.size()))));
    t.fields.push_back(longs(324, {0}));
    t.parts.assign(size_t(across) * down, 0);  // every tile the same bytes
    t.parts_tag = 324;
  } else {
    t.fields.push_back(longs(278, {height}));
    t.fields.push_back(longs(279, {uint32_t(data.size())}));
    t.fields.push_back(longs(273, {0}));
    t.parts = {0};
    t.parts_tag = 273;
  }
  t.data = std::move(data);
  return t;
}

// ---- PNG ----

bytes png_chunk(const char* type, const bytes& data) {
  bytes c;
  for (int s = 24; s >= 0; s -= 8) c.push_back(uint8_t(data.size() >> s));
  c.insert(c.end(), type, type + 4);
  c.insert(c.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  if (!data.empty()) crc = crc32(crc, data.data(), uInt(data.size()));  // NULL restarts it
  for (int s = 24; s >= 0; s -= 8) c.push_back(uint8_t(crc >> s));
  return c;
}

bytes png_file(uint32_t width, uint32_t height, uint8_t depth, const bytes& idat) {
  bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  bytes ihdr;
  for (uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(uint8_t(v >> s));
  ihdr.insert(ihdr.end(), {depth, 0, 0, 0, 0});  // grey
  for (const bytes& c : {png_chunk("IHDR", ihdr), png_chunk("IDAT", idat), png_chunk("IEND", {})})
    b.insert(b.end(), c.begin(), c.end());
  return b;
}

// A legitimate grey PNG of zeros: every line a filter byte and zero
// samples, deflated.
bytes zero_png(uint32_t width, uint32_t height, uint8_t depth) {
  const size_t line = 1 + size_t(width) * depth / 8;
  z_stream z{};
  deflateInit(&z, 9);
  bytes out(1 << 20), zeros(line, 0);
  size_t produced = 0;
  for (uint32_t y = 0; y <= height; ++y) {
    z.next_in = zeros.data();
    z.avail_in = y < height ? uInt(line) : 0;
    do {
      if (out.size() - produced < 65536) out.resize(out.size() * 2);
      z.next_out = out.data() + produced;
      z.avail_out = uInt(out.size() - produced);
      deflate(&z, y < height ? Z_NO_FLUSH : Z_FINISH);
      produced = out.size() - z.avail_out;
    } while (z.avail_in > 0 || (y == height && z.avail_out == 0));
  }
  deflateEnd(&z);
  out.resize(produced);
  return png_file(width, height, depth, out);
}

// ---- running under a memory ceiling ----

struct limited_run {
  int status = -1;
  std::string err;
  long peak_kb = 0;  // resident
};

// tavrix-filter `args` with its address space limited to `ceiling_mb`
// (where the build allows limits), its standard error kept.
limited_run run_with_ceiling(const std::vector<std::string>& args, long ceiling_mb) {
  std::vector<std::string> argv_s{TAVRIX_FILTER_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  char err_name[] = "/tmp/tavrix-hostile-err-XXXXXX";
  const int err_fd = mkstemp(err_name);
  unlink(err_name);
  limited_run r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err_fd, 2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (address_space_limits && ceiling_mb > 0) {
      const rlimit limit{rlim_t(ceiling_mb) << 20, rlim_t(ceiling_mb) << 20};
      setrlimit(RLIMIT_AS, &limit);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.peak_kb = use.ru_maxrss;
  r.err = test_support::slurp_fd(err_fd);
  return r;
}

void write_bytes(const std::string& path, const bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// ---- the table ----

struct hostile_case {
  const char* name;
  const char* file;  // written into the test's folder
  std::function<bytes()> make;
  std::vector<std::string> args;  // "{in}" and "{out}" stand for the paths
  int status;
  std::string message;  // in standard error
  long ceiling_mb;      // address space the program may take
};

std::vector<hostile_case> hostile_cases() {
  const std::vector<std::string> develop = {"develop", "{in}", "{out}"};
  const std::vector<float> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  return {
      {"well-formed DNG (the writer's control case)", "good.dng", [] { return plain_dng(64, 32).build(); },
       develop, 0, "", 256},
      {"strip offset beyond the end (2^31)", "far.dng",
       [] { return with_field(plain_dng(64, 32), longs(273, {0x80000000u})).build(); }, develop, 1,
       "the raw data lies beyond the end of the file (strip 0 of 1: 4096 bytes at byte 2147483648", 256},
      {"a million strips beyond the end", "million.dng",
       [] {
         tiff_file t = plain_dng(16, 1000000);
         t.data.clear();
         t = with_field(t, longs(278, {1}));
         t = with_field(t, longs(279, std::vector<uint32_t>(1000000, 32)));
         t.parts.assign(1000000, 1u << 30);
         return t.build();
       },
       develop, 1, "the raw data lies beyond the end of the file (strip 0 of 1000000", 256},
      {"uncompressed data shorter than the image", "short.dng",
       [] { tiff_file t = plain_dng(64, 32); t.data.resize(100); return with_field(t, longs(279, {100})).build(); },
       develop, 1, "the file holds 100 bytes of raw data for a 64x32 16-bit image of 4096 bytes", 256},
      {"lossless JPEG data that is garbage", "garbage.dng",
       [] {
         std::mt19937 rng(5);
         bytes noise(64 * 32 * 2);
         for (uint8_t& b : noise) b = uint8_t(rng());
         noise[0] = 0x12;
         return ljpeg_dng(64, 32, noise).build();
       },
       develop, 1, "the lossless JPEG data of strip 0 is damaged", 256},
      {"lossless JPEG with no frame header", "nosof.dng",
       [] {
         bytes b = {0xFF, 0xD8, 0xFF, 0xDA, 0, 8};
         b.resize(4096, 0x55);
         return ljpeg_dng(64, 32, b).build();
       },
       develop, 1, "the lossless JPEG data of strip 0 is damaged", 256},
      {"5.6 KB claiming 12000 x 12000 lossless JPEG", "bomb.dng",
       [] { return ljpeg_dng(12000, 12000, ljpeg_head(12000, 12000, 5000)).build(); }, develop, 1,
       "5015 bytes of compressed raw data cannot hold a 12000x12000 16-bit image", 256},
      {"tiled 30000 x 8000 lossless JPEG", "tiles.dng",
       [] { return ljpeg_dng(30000, 8000, ljpeg_head(256, 256, 16), 256).build(); }, develop, 1,
       "bytes of compressed raw data cannot hold a 30000x8000 16-bit image", 256},
      {"deflate claiming 12000 x 12000", "deflate.dng",
       [] {
         tiff_file t = ljpeg_dng(12000, 12000, bytes(2000, 0x78));
         return with_field(t, shorts(259, {8})).build();
       },
       develop, 1, "2000 bytes of deflate data cannot hold a 12000x12000 16-bit image", 256},
      {"NaN colour matrix", "nan.dng",
       [=] {
         std::vector<float> m = identity;
         m[4] = std::numeric_limits<float>::quiet_NaN();
         return with_field(plain_dng(64, 32), floats(50721, m)).build();
       },
       develop, 1, "the file's colour matrix is not finite", 256},
      {"infinite colour matrix", "inf.dng",
       [=] {
         std::vector<float> m = identity;
         m[0] = std::numeric_limits<float>::infinity();
         return with_field(plain_dng(64, 32), floats(50721, m)).build();
       },
       develop, 1, "the file's colour matrix is not finite", 256},
      {"colour matrix of zero denominators", "zero_den.dng",
       [] {
         return with_field(plain_dng(64, 32),
                           srationals(50721, std::vector<std::pair<int32_t, int32_t>>(9, {1, 0})))
             .build();
       },
       develop, 1, "the file's colour matrix", 256},
      {"singular colour matrix", "singular.dng",
       [] {
         return with_field(plain_dng(64, 32),
                           srationals(50721, {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1},
                                              {1, 1}, {1, 1}, {1, 1}}))
             .build();
       },
       develop, 1, "the file's colour matrix cannot be inverted", 256},
      {"CFA pattern of 36 colours for a 2 x 2 repeat", "cfa36.dng",
       [] { return with_field(plain_dng(64, 32), bytes_of(33422, BYTE, bytes(36, 1))).build(); },
       develop, 1, "the file's CFA pattern is damaged (36 colours for a repeat of 2x2)", 256},
      {"36-colour CFA pattern in a directory the end of the file cuts short", "cfa_cut.dng",
       [] {
         bytes b = with_field(plain_dng(64, 32), bytes_of(33422, BYTE, bytes(36, 1))).build();
         size_t end = 10;
         while ((b[end] | b[end + 1] << 8) != 33422) end += 12;
         b.resize(end + 12);
         return b;
       },
       develop, 1, "the file's CFA pattern is damaged (36 colours for a repeat of 2x2)", 256},
      {"36-colour CFA pattern in a file whose TIFF version is wrong", "cfa_version.dng",
       [] {
         bytes b = with_field(plain_dng(64, 32), bytes_of(33422, BYTE, bytes(36, 1))).build();
         b[3] = 'T';
         return b;
       },
       develop, 1, "the file's CFA pattern is damaged (36 colours for a repeat of 2x2)", 256},
      {"36-colour CFA pattern over an 18 x 2 repeat", "cfa_18x2.dng",
       [] {
         tiff_file t = with_field(plain_dng(64, 32), bytes_of(33422, BYTE, bytes(36, 1)));
         return with_field(t, shorts(33421, {18, 2})).build();
       },
       develop, 1, "the file's CFA repeat is damaged (it gives no rows and columns from 1 to 8)", 256},
      {"second CFA pattern of 36 colours in the same directory", "cfa_twice.dng",
       [] {
         tiff_file t = plain_dng(64, 32);
         t.fields.push_back(bytes_of(33422, BYTE, bytes(36, 1)));
         return t.build();
       },
       develop, 1, "the file's CFA pattern is damaged (36 colours for a repeat of 2x2)", 256},
      {"list of sub-IFDs as text", "sub_ifds_text.dng",
       [] { return with_field(plain_dng(64, 32), text(330, "tavrix")).build(); }, develop, 1,
       "the file's list of sub-IFDs is damaged (values of TIFF type 2, not offsets)", 256},
      {"CFA repeat of one value", "cfa_dim.dng",
       [] { return with_field(plain_dng(64, 32), shorts(33421, {2})).build(); }, develop, 1,
       "the file's CFA repeat is damaged (it gives no rows and columns from 1 to 8)", 256},
      {"negative black level", "negative_black.dng",
       [] { return with_field(plain_dng(64, 32), srationals(50714, {{-64, 1}})).build(); }, develop, 1,
       "the file's black level -64 is negative", 256},
      {"12-bit DNG described by its depth", "twelve.dng", [] { return plain_dng(64, 32, 12).build(); },
       {"develop", "{in}", "{out}", "--crop", "0,0,128,32"}, 1,
       "--crop 0,0,128,32 reaches beyond {in}: a 12-bit Bayer camera raw file of 64x32", 256},
      {"--bayer on a DNG without --format", "layout.dng", [] { return plain_dng(64, 32).build(); },
       {"develop", "{in}", "{out}", "--bayer", "GRBG"}, 2,
       "--bayer GRBG contradicts the camera raw file {in}, whose mosaic is RGGB; leave --bayer out", 256},
      {"69-byte PNG claiming 16384 x 16384 16-bit", "claim.png",
       [] { return png_file(16384, 16384, 16, {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}); },
       {"tonemap", "{in}", "{out}", "--mono"}, 1,
       "broken PNG file: 8 bytes of image data cannot hold a 16384x16384 16-bit picture", 64},
      {"PNG of 16384 x 16384 16-bit RGB, too many samples", "rgb_claim.png",
       [] {
         bytes b = png_file(16384, 16384, 16, {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
         b[25] = 2;  // RGB (the CRC no longer matches: refused before it is read)
         return b;
       },
       {"tonemap", "{in}", "{out}", "--mono"}, 1, "the image is too large (16384x16384)", 64},
      {"PGM width of 11 digits", "wide.pgm", [] {
         const std::string s = "P5\n99999999999 9\n255\n";
         return bytes(s.begin(), s.end());
       },
       {"sharpen", "{in}", "{out}"}, 1, "the image is too large (99999999999x9)", 64},
  };
}

std::string with_paths(std::string s, const std::string& in, const std::string& out) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}})
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  return s;
}

TEST(HostileFiles, EachIsRefusedWithItsReasonUnderAMemoryCeiling) {
  const scratch_dir dir;
  for (const hostile_case& c : hostile_cases()) {
    const std::string in = dir / c.file, out = dir / "out.png";
    write_bytes(in, c.make());
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(with_paths(a, in, out));
    const limited_run r = run_with_ceiling(args, c.ceiling_mb);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(fs::exists(out)) << c.name;
    } else {
      EXPECT_NE(r.err.find(with_paths(c.message, in, out)), std::string::npos) << c.name << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
      EXPECT_FALSE(fs::exists(out)) << c.name;
    }
    // A sanitizer's own shadow memory is resident too: only the plain
    // build's peak is held to the ceiling.
    if (address_space_limits) {
      EXPECT_LT(r.peak_kb, c.ceiling_mb * 1024) << c.name;
    }
    fs::remove(in);
    fs::remove(out);
  }
}

// A legitimate 522 KB PNG of 16384 x 16384 16-bit zeros is read within its
// own size (512 MB of samples) and refused by the command that cannot take
// it, not by running out of memory on the way.
TEST(HostileFiles, LargeLegitimatePngIsReadWithinItsOwnSize) {
  const scratch_dir dir;
  const std::string in = dir / "zeros.png";
  write_bytes(in, zero_png(16384, 16384, 16));
  EXPECT_LT(fs::file_size(in), 600000u);
  const limited_run r = run_with_ceiling({"demosaic-edge", in, dir / "out.png"}, 1024);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("a 16-bit Bayer PNG of 16384x16384"), std::string::npos) << r.err;
}

// Under a 1 GB limit the bomb DNG failed with "out of memory" and no file
// name. A legitimate picture too large for the memory left names its file.
TEST(HostileFiles, OutOfMemoryNamesTheFile) {
  if (!address_space_limits) GTEST_SKIP() << "no address-space limit under a sanitizer";
  const scratch_dir dir;
  const std::string in = dir / "zeros.png";
  write_bytes(in, zero_png(16384, 16384, 16));
  const limited_run r = run_with_ceiling({"tonemap", "--mono", in, dir / "out.png"}, 400);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(in + ": out of memory"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.png"));
}

// A raw stream longer than its frame said "the file has 401" (the bytes
// read to find it too long); it holds more than the frame.
TEST(HostileFiles, LongRawStreamIsDescribedAsLongerThanItsFrame) {
  const scratch_dir dir;
  const std::string fifo = dir / "in.raw";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The program stops reading early: the writer sees EPIPE, not SIGPIPE.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    const bytes chunk(1 << 16, 7);
    for (int i = 0; i < 160 && write(fd, chunk.data(), chunk.size()) > 0; ++i) {
    }
    close(fd);
  });
  const outcome r = run_tool({"sharpen", fifo, dir / "out.png", "--size", "20x10", "--format", "gray16le"});
  writer.join();
  sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("20x10 gray16le needs 400 bytes, the stream holds more than 400"),
            std::string::npos) << r.err;
}

}  // namespace
}  // namespace tavrix::tool
