// SPDX-License-Identifier: MIT
#include "io/tiff_files.h"

#include <cmath>

#include "camera/srgb.h"

#include <tiffio.h>

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "host/tool_error.h"
#include "io/file_formats.h"

namespace tavrix::tool {
namespace {

// ---- libtiff on a growing buffer ----

struct memory_file {
  // Its size is the length of the file as libtiff sees it.
  std::vector<uint8_t> bytes;
  // May lie past the end after a seek; a read there yields nothing, and a write fills the gap with
  // zeros.
  uint64_t pos = 0;
};

// A short count signals the end of the file: with 100 bytes held and pos at 90, a request for 20
// returns 10.
tmsize_t memory_read(thandle_t h, void* out, tmsize_t n) {
  auto* f = static_cast<memory_file*>(h);
  const uint64_t left = f->pos < f->bytes.size() ? f->bytes.size() - f->pos : 0;
  const uint64_t take = std::min<uint64_t>(left, uint64_t(n));
  std::memcpy(out, f->bytes.data() + f->pos, take);
  f->pos += take;
  return tmsize_t(take);
}

// Grows the buffer only when the write passes its end, so libtiff can seek back and patch earlier
// offsets in place. With 10 bytes held, writing 4 at pos 8 leaves 12.
tmsize_t memory_write(thandle_t h, void* data, tmsize_t n) {
  auto* f = static_cast<memory_file*>(h);
  if (f->pos + uint64_t(n) > f->bytes.size()) f->bytes.resize(f->pos + uint64_t(n));
  std::memcpy(f->bytes.data() + f->pos, data, size_t(n));
  f->pos += uint64_t(n);
  return n;
}

toff_t memory_seek(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<memory_file*>(h);
  const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->bytes.size();
  // toff_t is unsigned, so a backward step arrives as a huge offset and the wrapping sum still
  // lands on the right position.
  f->pos = base + offset;
  return f->pos;
}

// Nothing to release: the buffer belongs to the tiff_writer.
int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t h) { return static_cast<memory_file*>(h)->bytes.size(); }
// Zero tells libtiff that mapping is unavailable, so it goes through memory_read instead.
int memory_map(thandle_t, void**, toff_t*) { return 0; }
void memory_unmap(thandle_t, void*, toff_t) {}

// libtiff reports through process-wide handlers: the last message of the
// writing thread is kept for the error line.
thread_local char last_message[256];

// Each message replaces the one before, and overlong text is cut to fit, never written past the
// buffers.
void keep_message(const char* module, const char* format, va_list ap) {
  char text[200];
  std::vsnprintf(text, sizeof text, format, ap);
  std::snprintf(last_message, sizeof last_message, "%s%s%s", module ? module : "",
                module ? ": " : "", text);
}

// Without a handler of its own, libtiff would print warnings to stderr.
void ignore_warning(const char*, const char*, va_list) {}

// Owns one libtiff handle and the buffer it writes to. Set the fields, write the lines, then call
// finish once; any refusal throws through fail, and the destructor frees the handle. libtiff keeps
// the address of `file`, so a writer must stay where it was built.
struct tiff_writer {
  memory_file file;
  TIFF* tif = nullptr;
  std::string path;

  explicit tiff_writer(std::string p) : path(std::move(p)) {
    // The handlers are process-wide, so they are installed once, whichever thread builds the first
    // writer.
    static std::once_flag handlers;
    std::call_once(handlers, [] {
      TIFFSetErrorHandler(keep_message);
      TIFFSetWarningHandler(ignore_warning);
    });
    // Clears what an earlier writer on this thread left, which fail would otherwise quote as the
    // cause.
    last_message[0] = 0;
    tif = TIFFClientOpen(path.c_str(), "w", &file, memory_read, memory_write, memory_seek,
                         memory_close, memory_size, memory_map, memory_unmap);
    // A throw here skips the destructor, which is fine because there is no handle to free.
    if (!tif) fail("cannot start");
  }
  ~tiff_writer() {
    // TIFFCleanup may still flush through the callbacks; `file` is alive here because members are
    // destroyed after this body.
    if (tif) TIFFCleanup(tif);
  }

  [[noreturn]] void fail(const std::string& what) {
    throw tool_error(path + ": cannot write TIFF: " + what +
                     (last_message[0] ? std::string(" (") + last_message + ")" : ""));
  }
  void require(int ok, const char* what) {
    if (!ok) fail(what);
  }

  // Expects lines packed without padding, height * line_bytes in all. The comparison with 1
  // matters: TIFFWriteScanline reports failure as -1, which require would take for success.
  void lines(const uint8_t* data, size_t line_bytes, int height) {
    for (int y = 0; y < height; ++y)
      require(TIFFWriteScanline(tif, const_cast<uint8_t*>(data + size_t(y) * line_bytes),
                                uint32_t(y), 0) == 1,
              "a line was refused");
  }

  std::vector<uint8_t> finish() {
    require(TIFFWriteDirectory(tif), "the directory was refused");
    require(TIFFFlush(tif), "flushing failed");
    // The handle goes before the buffer is moved out, so no late flush can write into the emptied
    // vector. Nulling tif then keeps the destructor from freeing it twice.
    TIFFCleanup(tif);
    tif = nullptr;
    return std::move(file.bytes);
  }
};

// The casts matter because TIFFSetField is variadic and reads each value at the width its tag
// expects. The && chain runs left to right and stops at the first refusal; rows per strip comes
// last because its default is computed from the line size the earlier fields determine.
void common_fields(tiff_writer& w, int width, int height, int bits, int samples) {
  w.require(TIFFSetField(w.tif, TIFFTAG_IMAGEWIDTH, uint32_t(width)) &&
                TIFFSetField(w.tif, TIFFTAG_IMAGELENGTH, uint32_t(height)) &&
                TIFFSetField(w.tif, TIFFTAG_BITSPERSAMPLE, uint16_t(bits)) &&
                TIFFSetField(w.tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(samples)) &&
                TIFFSetField(w.tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
                TIFFSetField(w.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                TIFFSetField(w.tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
                TIFFSetField(w.tif, TIFFTAG_ROWSPERSTRIP,
                             TIFFDefaultStripSize(w.tif, uint32_t(-1))),
            "a field was refused");
}

// ---- baseline TIFF, streamed ----

// The bytes of a little-endian TIFF directory and what it points to,
// put together before the first pixel is written.
class tiff_layout {
 public:
  // Low byte first whatever the host's order; through u32, 0x12345678 becomes 78 56 34 12.
  void u16(uint16_t v) { bytes_.push_back(uint8_t(v)), bytes_.push_back(uint8_t(v >> 8)); }
  void u32(uint32_t v) {
    u16(uint16_t(v));
    u16(uint16_t(v >> 16));
  }
  // A directory entry of `count` values of SHORT (3) or LONG (4). Values
  // that fit four bytes sit in the entry; others at `elsewhere`.
  void entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value_or_offset) {
    u16(tag);
    u16(type);
    u32(count);
    // A lone SHORT fills the first two bytes of the value field and the rest is zero, keeping each
    // entry at 12 bytes.
    if (type == 3 && count == 1) {
      u16(uint16_t(value_or_offset));
      u16(0);
    } else {
      u32(value_or_offset);
    }
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

constexpr uint16_t tiff_short = 3, tiff_long = 4;

// Per sample value, the linear light it stands for in units of 1/65535:
// the identity for linear samples, the sRGB curve for display-referred
// ones; empty when the encoding is unstated.
std::vector<uint16_t> transfer_function(int bytes_per_sample,
                                        decltype(write_options::encoding) encoding) {
  // write_tiff takes an empty table as the sign to leave out the transfer entry.
  if (encoding == write_options::encoding::unstated) return {};
  const bool linear = encoding == write_options::encoding::linear;
  const size_t n = size_t(1) << (8 * bytes_per_sample);
  std::vector<uint16_t> light(n);
  for (size_t v = 0; v < n; ++v) {
    // Dividing by n - 1 makes the largest sample exactly 1. An 8-bit linear sample of 1 becomes
    // 65535 / 255 = 257.
    const double e = double(v) / double(n - 1);
    light[v] = uint16_t(std::floor((linear ? e : srgb_to_linear(e)) * 65535 + 0.5));
  }
  return light;
}

}  // namespace

void write_tiff(output_file& file, const picture_lines& p,
                decltype(write_options::encoding) encoding) {
  const uint64_t line_bytes = uint64_t(p.width) * p.channels * p.bytes_per_sample;
  // Strips of about 64 KiB, as readers like them: whole lines, at least one.
  const uint32_t lines_per_strip = uint32_t(std::max<uint64_t>(1, (64u << 10) / line_bytes));
  // Rounded up. A 1024x65 grey 8-bit picture has 64 lines per strip and so 2 strips, the second
  // with a single line.
  const uint32_t strips = uint32_t((uint64_t(p.height) + lines_per_strip - 1) / lines_per_strip);
  const std::vector<uint16_t> light = transfer_function(p.bytes_per_sample, encoding);
  // Must equal the number of t.entry calls below, because directory_end and every later offset
  // follow from it.
  const uint16_t entries = light.empty() ? 11 : 12;
  // Header, directory, then the values that do not fit their entries: the
  // bits per sample of RGB, the strip offsets and byte counts, and the one
  // transfer table every channel shares.
  const uint32_t directory = 8, directory_end = directory + 2 + 12 * entries + 4;
  // The blocks appended after the directory must keep this order and these sizes. For the 1024x65
  // picture with no transfer table, bits_at is 146, offsets_at 154, counts_at 162, and light_at
  // and pixels_at are both 170.
  const uint32_t bits_at = directory_end, offsets_at = bits_at + 8,
                 counts_at = offsets_at + 4 * strips, light_at = counts_at + 4 * strips,
                 pixels_at = light_at + uint32_t(2 * light.size());
  // Offsets in this format are 32 bits wide; the refusal comes before anything is written.
  if (pixels_at + line_bytes * uint64_t(p.height) > UINT32_MAX)
    throw tool_error(file.path() + ": cannot write TIFF: the picture needs more than 4 GiB");
  const uint16_t bits = uint16_t(8 * p.bytes_per_sample);
  const bool rgb = p.channels == 3;
  tiff_layout t;
  t.u16(0x4949);  // "II": little-endian
  t.u16(42);
  t.u32(directory);
  t.u16(entries);
  // TIFF wants entries in ascending tag order, so a new one goes in by its number.
  t.entry(256, tiff_long, 1, uint32_t(p.width));
  t.entry(257, tiff_long, 1, uint32_t(p.height));
  // Three SHORTs take six bytes and cannot sit in the entry, so RGB points to bits_at while grey
  // holds the depth itself.
  t.entry(258, tiff_short, p.channels, rgb ? bits_at : bits);
  t.entry(259, tiff_short, 1, 1);            // no compression
  t.entry(262, tiff_short, 1, rgb ? 2 : 1);  // RGB, or grey with 0 black
  // A single LONG fits the entry, so with one strip the entry must hold the pixel offset itself,
  // not the place of a table.
  t.entry(273, tiff_long, strips, strips == 1 ? pixels_at : offsets_at);
  t.entry(274, tiff_short, 1, 1);  // top-left origin
  t.entry(277, tiff_short, 1, uint32_t(p.channels));
  t.entry(278, tiff_long, 1, lines_per_strip);
  const uint32_t whole_strip = uint32_t(line_bytes * lines_per_strip);
  // Only the lines left over: 1024 * (65 - 64) = 1024 bytes in the example, or a whole strip when
  // the height divides evenly.
  const uint32_t last_strip =
      uint32_t(line_bytes * (p.height - uint64_t(lines_per_strip) * (strips - 1)));
  t.entry(279, tiff_long, strips, strips == 1 ? last_strip : counts_at);
  t.entry(284, tiff_short, 1, 1);  // samples of a pixel together
  if (!light.empty()) t.entry(301, tiff_short, uint32_t(light.size()), light_at);
  t.u32(0);  // no further directory
  // Three depths and a zero fill the 8 bytes reserved at bits_at, for grey as well, so the later
  // offsets hold either way.
  for (int i = 0; i < 4; ++i) t.u16(i < 3 ? bits : 0);
  for (uint32_t i = 0; i < strips; ++i) t.u32(pixels_at + i * whole_strip);
  for (uint32_t i = 0; i < strips; ++i) t.u32(i + 1 < strips ? whole_strip : last_strip);
  for (uint16_t v : light) t.u16(v);
  file.write(t.bytes().data(), t.size());
  // Lines go out as they lie in memory, so 16-bit samples must be little-endian to agree with the
  // header.
  for (int y = 0; y < p.height; ++y) file.write(p.line(y), size_t(line_bytes));
}

// Needs width * height samples and at least four pattern letters. Fields are set before the
// directory is checkpointed, and pixels follow.
std::vector<uint8_t> encode_dng(const dng_mosaic& m, const std::string& path) {
  tiff_writer w(path);
  common_fields(w, m.width, m.height, 16, 1);
  uint8_t cfa[4];
  // Letters become DNG colour numbers: GRBG gives 1, 0, 2, 1. Anything other than R or G counts as
  // blue, and the pattern is not checked for being Bayer.
  for (int i = 0; i < 4; ++i) cfa[i] = m.pattern[size_t(i)] == 'R' ? 0 : m.pattern[size_t(i)] == 'G' ? 1 : 2;
  static const uint8_t version[4] = {1, 4, 0, 0}, backward[4] = {1, 1, 0, 0};
  const uint16_t repeat[2] = {2, 2};
  // libtiff reads these arrays through pointers to float, so the ints and doubles must be
  // converted first.
  float black[4], neutral[3], matrix[9];
  for (int i = 0; i < 4; ++i) black[i] = float(m.black[size_t(i)]);
  for (int i = 0; i < 3; ++i) neutral[i] = float(m.as_shot_neutral[size_t(i)]);
  for (int i = 0; i < 9; ++i) matrix[i] = float(m.color_matrix[size_t(i)]);
  const uint32_t white = uint32_t(m.white);
  // Tags with a fixed number of values take a bare pointer; those of variable length take the
  // count before it.
  w.require(TIFFSetField(w.tif, TIFFTAG_SUBFILETYPE, 0) &&
                TIFFSetField(w.tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA) &&
                TIFFSetField(w.tif, TIFFTAG_MAKE, "tavrix") &&
                TIFFSetField(w.tif, TIFFTAG_MODEL, "mosaic") &&
                TIFFSetField(w.tif, TIFFTAG_SOFTWARE, "tavrix-filter mosaic") &&
                TIFFSetField(w.tif, TIFFTAG_DNGVERSION, version) &&
                TIFFSetField(w.tif, TIFFTAG_DNGBACKWARDVERSION, backward) &&
                TIFFSetField(w.tif, TIFFTAG_UNIQUECAMERAMODEL, "tavrix mosaic") &&
                TIFFSetField(w.tif, TIFFTAG_CFAREPEATPATTERNDIM, repeat) &&
                TIFFSetField(w.tif, TIFFTAG_CFAPATTERN, 4, cfa) &&
                TIFFSetField(w.tif, TIFFTAG_BLACKLEVELREPEATDIM, repeat) &&
                TIFFSetField(w.tif, TIFFTAG_BLACKLEVEL, 4, black) &&
                TIFFSetField(w.tif, TIFFTAG_WHITELEVEL, 1, &white) &&
                TIFFSetField(w.tif, TIFFTAG_COLORMATRIX1, 9, matrix) &&
                TIFFSetField(w.tif, TIFFTAG_CALIBRATIONILLUMINANT1, uint16_t(21)) &&
                TIFFSetField(w.tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral),
            "a DNG field was refused");
  // The directory before the pixels, as cameras write it: a file cut short
  // loses pixels, not its description.
  w.require(TIFFCheckpointDirectory(w.tif), "the directory was refused");
  // Samples are handed over in host order, which is also the byte order libtiff picks for a file
  // opened with plain "w".
  w.lines(reinterpret_cast<const uint8_t*>(m.samples.data()), size_t(m.width) * 2, m.height);
  return w.finish();
}

}  // namespace tavrix::tool
