// SPDX-License-Identifier: MIT
// libFuzzer target over tavrix-filter's picture readers: the input is a
// file (PNG, PGM/PPM, or anything else) read by read_image, and the same
// bytes walked as a TIFF-based camera file by the structure check that runs
// before LibRaw. A refusal is a tool_error with one line; a picture read
// must hold the samples its size says. Any other exception, fault or
// sanitizer report aborts, and so does an allocation beyond libFuzzer's
// -rss_limit_mb / -malloc_limit_mb (the readers bound what a file may make
// them allocate).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/tool_error.h"
#include "io/camera_file_bounds.h"
#include "io/image_files.h"

namespace {

void require_one_line(const std::string& what) {
  if (what.empty() || what.find('\n') != std::string::npos) {
    std::fprintf(stderr, "refusal is not one line: '%s'\n", what.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrix::tool;
  static const int fd = memfd_create("fuzz-image", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    const raster r = read_image(path, std::nullopt);
    const size_t want = size_t(r.width) * size_t(r.height) * size_t(r.channels) *
                        size_t(r.bytes_per_sample) * size_t(r.planes);
    if (r.width < 1 || r.height < 1 || r.samples.size() != want) {
      std::fprintf(stderr, "read a malformed picture %dx%d\n", r.width, r.height);
      std::abort();
    }
  } catch (const tool_error& e) {
    require_one_line(e.what());
  }
  try {
    check_camera_file(data, size, "fuzz.dng");
  } catch (const tool_error& e) {
    require_one_line(e.what());
  }
  return 0;
}
