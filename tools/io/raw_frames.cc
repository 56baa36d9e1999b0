// SPDX-License-Identifier: MIT
// Raw frames and planes as ffmpeg writes them, and MIPI CSI-2 packed
// RAW10/RAW12 mosaics.
#include <sys/stat.h>

#include <cstring>
#include <optional>

#include "camera/packed_raw.h"
#include "host/tool_error.h"
#include "io/file_formats.h"

namespace tavrix::tool {
namespace {

// Reads headerless frames into a raster and writes images back out as bare lines. With no header
// to consult, the format name, size and stride come from the caller's raw_layout, and the byte
// count is what shows whether they fit the data. read_raw_file chains two halves: read_raw_bytes
// fetches the frame, then decode_raw labels it with fourcc, planes and depth and unpacks packed
// lines. Both size the frame through raw_bytes_needed, which dereferences the format lookup
// unchecked, so the name must be one that check_raw_format_name accepts.
struct raw_format {
  const char* name;
  uint32_t fourcc;  // 0: grey, meaning left to the command
  int planes;
  // Size in the decoded raster: packed rows say 2 although the file spends 10 or 12 bits per
  // sample.
  int bytes_per_sample;
  int packed_bits = 0;  // 10 or 12: MIPI CSI-2 packed lines, unpacked to u16
};

// Packed rows carry the 16-bit code of their unpacked form, so bayer_rggb10p and bayer_rggb16le
// both decode to RG16. Mind the near twins: BA81 is 8-bit BGGR, BA16 is 16-bit GRBG.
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
      // Dereferenced unchecked, so each code in raw_codes must also be known to find_format.
      // packed_bits stays 0: a bare code always means plain samples.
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
  // For example, 384 pixels of RAW12 take 384 * 12 / 8 = 576 bytes; a stride of 600 then leaves 24
  // bytes of padding per line.
  const int64_t line = packed_line_bytes(layout.width, bits);
  if (layout.stride && layout.stride < line)
    throw tool_error(path + ": --stride " + std::to_string(layout.stride) + " is shorter than a " +
                     std::to_string(layout.width) + "-pixel " + layout.format + " line (" +
                     std::to_string(line) + " bytes)");
  return layout.stride ? layout.stride : line;
}

int64_t raw_bytes_needed(const std::string& path, const raw_layout& layout) {
  const raw_format f = *find_raw_format(layout.format);
  // The stride counts for the last line too, so its padding must be present in the file.
  if (f.packed_bits) return packed_stride(path, layout, f.packed_bits) * layout.height;
  if (layout.stride)
    throw usage_error("--stride: only the packed formats (bayer_rggb10p, ...) take a line "
                      "stride");
  // Widened before the first product so that large frames do not overflow int. A 4x2 yuv444p16le
  // frame needs 4 * 2 * 3 * 2 = 48 bytes.
  return int64_t(layout.width) * layout.height * f.planes * f.bytes_per_sample;
}

// `have` bytes of a file, or of a stream read one byte past the frame (a
// pipe's length is unknown: it holds more than the frame, or exactly it).
void check_raw_size(const std::string& path, const raw_layout& layout, int64_t have,
                    bool stream = false) {
  const int64_t need = raw_bytes_needed(path, layout);
  if (have == need) return;
  const std::string held = stream && have > need
                               ? "the stream holds more than " + std::to_string(need)
                               : std::string(stream ? "the stream holds " : "the file has ") +
                                     std::to_string(have);
  throw tool_error(path + ": size mismatch: " + std::to_string(layout.width) + "x" +
                   std::to_string(layout.height) + " " + layout.format + " needs " +
                   std::to_string(need) + " bytes, " + held);
}

// A regular file's size is checked before anything is read.
std::vector<uint8_t> read_raw_bytes(const std::string& path, FILE* f, const raw_layout& layout) {
  check_dimensions(path, layout.width, layout.height, 1);
  struct stat st {};
  // A failed fstat counts as a stream, which merely postpones the size check until after the read.
  const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  if (regular) check_raw_size(path, layout, st.st_size);
  std::vector<uint8_t> bytes;
  // The extra byte exposes surplus data: a pipe that yields need + 1 bytes is too long, and the
  // rest need not be read.
  read_more(path, f, bytes, size_t(raw_bytes_needed(path, layout)) + 1);
  check_raw_size(path, layout, int64_t(bytes.size()), !regular);
  return bytes;
}

raster decode_raw(const std::string& path, const std::vector<uint8_t>& bytes,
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
  // Unpacking walks the buffer by stride and height, so the length must be right before that
  // starts.
  check_raw_size(path, layout, int64_t(bytes.size()));
  if (f.packed_bits) {
    const std::vector<uint16_t> samples = unpack_frame(
        bytes.data(), r.width, r.height, packed_stride(path, layout, f.packed_bits), f.packed_bits);
    // Two bytes per unpacked sample, in the host's byte order; line padding is gone by now.
    r.samples.resize(samples.size() * 2);
    std::memcpy(r.samples.data(), samples.data(), r.samples.size());
    // Replaces the 16-bit full scale set above: 1023 for RAW10, 4095 for RAW12.
    r.max_value = (1 << f.packed_bits) - 1;
    r.file_bits = f.packed_bits;
    return r;
  }
  r.samples = bytes;
  return r;
}

}  // namespace

raster read_raw_file(const std::string& path, FILE* f, const raw_layout& layout) {
  return decode_raw(path, read_raw_bytes(path, f, layout), layout);
}

// Planes follow one another, each line written separately, so the file gets line_bytes per line
// however the lines are spaced in memory.
void write_raw(output_file& file, const host_image& image) {
  for (int k = 0; k < image.planes(); ++k)
    for (int y = 0; y < image.height(); ++y) file.write(image.line(y, k), image.line_bytes());
}

// Uses the same lookup as the decoder, so a name that passes here can be dereferenced there.
void check_raw_format_name(const std::string& name) {
  if (!find_raw_format(name))
    throw usage_error("--format: unknown raw format '" + name + "' (known: " +
                      raw_format_names() + ")");
}

std::string raw_format_names() {
  std::string s;
  // The std::string makes + join text; two bare char pointers could not be added.
  for (const raw_format& f : raw_formats) s += std::string(s.empty() ? "" : ", ") + f.name;
  return s + ", or a code such as RGGB, RG16, Y16, YU8p, YUGp";
}

}  // namespace tavrix::tool
