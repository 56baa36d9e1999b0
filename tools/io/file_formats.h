// SPDX-License-Identifier: MIT
// What the image-file readers and writers share among themselves (not
// for the other rooms, which use image_files.h): the size cap, the reading
// helpers, the sample accessors and one output file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "io/image_files.h"

namespace tavrix::tool {

// Decoded images are limited to 2^28 samples per plane: far above any
// camera frame, far below what would overflow the 32-bit records.
constexpr int64_t max_samples = int64_t(1) << 28;

// strerror(errno): the system's reason, for messages.
std::string system_error();

// Appends up to `limit` more bytes (all that is left by default).
void read_more(const std::string& path, FILE* f, std::vector<uint8_t>& bytes,
               size_t limit = SIZE_MAX);

// Throws tool_error naming the file when the picture has no pixels or more
// than max_samples.
void check_dimensions(const std::string& path, int64_t width, int64_t height, int64_t channels);

uint32_t sample_at(const raster& r, size_t i);
size_t sample_count(const raster& r);

// The lower-case extension with its dot (".png"), or "" when the last
// component has none.
std::string extension_of(const std::string& path);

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

// One output file; messages name it as the user did. A replaced file is
// written under a temporary name and dropped unless committed.
class output_file {
 public:
  explicit output_file(std::string path);
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file();

  FILE* stream() { return file_; }
  const std::string& path() const { return path_; }

  void write(const void* data, size_t n);
  // Flushes and closes; throws when the data did not reach the file.
  void finish();
  // Renames the temporary into place.
  void commit();
  // For a set of files that appears whole: keep the file it replaces under
  // a temporary name (a hard link) before commit(), put it back after a
  // commit() when another file of the set failed, or drop it.
  void keep_previous();
  void restore_previous();
  void drop_previous();

 private:
  void open_directly();
  void open_temporary();
  void adopt(int fd);
  [[noreturn]] void fail();
  // Unlinks a temporary name and unregisters it.
  static void forget(std::string& name, int& slot);

  std::string path_;
  output_target target_;
  std::string temp_;
  int slot_ = -1;
  std::string previous_;  // the replaced file kept, or empty
  int previous_slot_ = -1;
  FILE* file_ = nullptr;
  bool committed_ = false;
};

// Raw frames (--size, --format): the bytes of `f` checked against the
// layout and decoded (packed lines unpacked to 16 bits).
raster read_raw_file(const std::string& path, FILE* f, const raw_layout& layout);
// The module's own bytes line after line, plane after plane.
void write_raw(output_file& file, const host_image& image);

// Binary PGM (P5) and PPM (P6).
raster read_pnm(const std::string& path, const std::vector<uint8_t>& bytes);
void write_pnm(output_file& file, const picture_lines& picture);

// PNG through libpng.
raster read_png(const std::string& path, const std::vector<uint8_t>& bytes);
void write_png(output_file& file, const picture_lines& picture, const write_options& options);

// An uncompressed baseline TIFF (little-endian): the directory first, so
// that every line goes to the file as it comes and no seek is needed. A
// stated encoding becomes its TransferFunction (per sample value, the
// linear light it stands for in units of 1/65535, one table for every
// channel): the identity for linear samples, the sRGB curve for
// display-referred ones.
void write_tiff(output_file& file, const picture_lines& picture,
                decltype(write_options::encoding) encoding = write_options::encoding::unstated);

}  // namespace tavrix::tool
