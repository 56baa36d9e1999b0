// SPDX-License-Identifier: MIT
#include "io/tiff_files.h"

#include <cmath>

#include "camera/srgb.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "host/tool_error.h"

namespace tavrix::tool {
namespace {

// ---- libtiff on a growing buffer ----

struct memory_file {
  std::vector<uint8_t> bytes;
  uint64_t pos = 0;
};

tmsize_t memory_read(thandle_t h, void* out, tmsize_t n) {
  auto* f = static_cast<memory_file*>(h);
  const uint64_t left = f->pos < f->bytes.size() ? f->bytes.size() - f->pos : 0;
  const uint64_t take = std::min<uint64_t>(left, uint64_t(n));
  std::memcpy(out, f->bytes.data() + f->pos, take);
  f->pos += take;
  return tmsize_t(take);
}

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
  f->pos = base + offset;
  return f->pos;
}

int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t h) { return static_cast<memory_file*>(h)->bytes.size(); }
int memory_map(thandle_t, void**, toff_t*) { return 0; }
void memory_unmap(thandle_t, void*, toff_t) {}

// libtiff reports through process-wide handlers: the last message of the
// writing thread is kept for the error line.
thread_local char last_message[256];

void keep_message(const char* module, const char* format, va_list ap) {
  char text[200];
  std::vsnprintf(text, sizeof text, format, ap);
  std::snprintf(last_message, sizeof last_message, "%s%s%s", module ? module : "",
                module ? ": " : "", text);
}

void ignore_warning(const char*, const char*, va_list) {}

struct tiff_writer {
  memory_file file;
  TIFF* tif = nullptr;
  std::string path;

  explicit tiff_writer(std::string p) : path(std::move(p)) {
    static std::once_flag handlers;
    std::call_once(handlers, [] {
      TIFFSetErrorHandler(keep_message);
      TIFFSetWarningHandler(ignore_warning);
    });
    last_message[0] = 0;
    tif = TIFFClientOpen(path.c_str(), "w", &file, memory_read, memory_write, memory_seek,
                         memory_close, memory_size, memory_map, memory_unmap);
    if (!tif) fail("cannot start");
  }
  ~tiff_writer() {
    if (tif) TIFFCleanup(tif);
  }

  [[noreturn]] void fail(const std::string& what) {
    throw tool_error(path + ": cannot write TIFF: " + what +
                     (last_message[0] ? std::string(" (") + last_message + ")" : ""));
  }
  void require(int ok, const char* what) {
    if (!ok) fail(what);
  }

  void lines(const uint8_t* data, size_t line_bytes, int height) {
    for (int y = 0; y < height; ++y)
      require(TIFFWriteScanline(tif, const_cast<uint8_t*>(data + size_t(y) * line_bytes),
                                uint32_t(y), 0) == 1,
              "a line was refused");
  }

  std::vector<uint8_t> finish() {
    require(TIFFWriteDirectory(tif), "the directory was refused");
    require(TIFFFlush(tif), "flushing failed");
    TIFFCleanup(tif);
    tif = nullptr;
    return std::move(file.bytes);
  }
};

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

}  // namespace

std::vector<uint8_t> encode_tiff(const raster& r, const std::string& path,
                                 decltype(write_options::encoding) encoding) {
  tiff_writer w(path);
  common_fields(w, r.width, r.height, 8 * r.bytes_per_sample, r.channels);
  w.require(TIFFSetField(w.tif, TIFFTAG_PHOTOMETRIC,
                         r.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK),
            "a field was refused");
  if (encoding != write_options::encoding::unstated) {
    const bool linear = encoding == write_options::encoding::linear;
    const size_t n = size_t(1) << (8 * r.bytes_per_sample);
    std::vector<uint16_t> light(n);
    for (size_t v = 0; v < n; ++v) {
      const double e = double(v) / double(n - 1);
      light[v] = uint16_t(std::floor((linear ? e : srgb_to_linear(e)) * 65535 + 0.5));
    }
    const uint16_t* t = light.data();
    w.require(r.channels == 3 ? TIFFSetField(w.tif, TIFFTAG_TRANSFERFUNCTION, t, t, t)
                              : TIFFSetField(w.tif, TIFFTAG_TRANSFERFUNCTION, t),
              "the transfer function was refused");
  }
  w.lines(r.samples.data(), size_t(r.width) * r.channels * r.bytes_per_sample, r.height);
  return w.finish();
}

std::vector<uint8_t> encode_dng(const dng_mosaic& m, const std::string& path) {
  tiff_writer w(path);
  common_fields(w, m.width, m.height, 16, 1);
  uint8_t cfa[4];
  for (int i = 0; i < 4; ++i) cfa[i] = m.pattern[size_t(i)] == 'R' ? 0 : m.pattern[size_t(i)] == 'G' ? 1 : 2;
  static const uint8_t version[4] = {1, 4, 0, 0}, backward[4] = {1, 1, 0, 0};
  const uint16_t repeat[2] = {2, 2};
  float black[4], neutral[3], matrix[9];
  for (int i = 0; i < 4; ++i) black[i] = float(m.black[size_t(i)]);
  for (int i = 0; i < 3; ++i) neutral[i] = float(m.as_shot_neutral[size_t(i)]);
  for (int i = 0; i < 9; ++i) matrix[i] = float(m.color_matrix[size_t(i)]);
  const uint32_t white = uint32_t(m.white);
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
  w.lines(reinterpret_cast<const uint8_t*>(m.samples.data()), size_t(m.width) * 2, m.height);
  return w.finish();
}

}  // namespace tavrix::tool
