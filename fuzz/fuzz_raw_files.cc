// SPDX-License-Identifier: MIT
// libFuzzer target over tavrix-filter's camera raw reader: the input is a
// file handed to LibRaw, and to the reader of a DNG's opcode lists. A refusal is a tool_error with one line; anything
// accepted must be a whole 2 x 2 Bayer mosaic whose levels the pre-pass
// either maps or refuses with a tool_error. Any other exception, fault or
// sanitizer report aborts.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "camera/dng_opcodes.h"
#include "camera/sensor_levels.h"
#include "cli/command_support.h"
#include "host/tool_error.h"
#include "io/raw_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrix::tool;
  try {
    // Opcode lists are read from the file's own TIFF structure, whatever
    // LibRaw makes of it.
    read_dng_opcodes(data, size, "fuzz.dng");
  } catch (const tool_error& e) {
    const std::string what = e.what();
    if (what.empty() || what.find('\n') != std::string::npos) std::abort();
  }
  try {
    const camera_raw cam = read_camera_raw(data, size, "fuzz.dng");
    const raster& m = cam.mosaic;
    if (m.width < 2 || m.height < 2 || m.bytes_per_sample != 2 ||
        m.samples.size() != size_t(m.width) * size_t(m.height) * 2 || !is_bayer(cam.fourcc)) {
      std::fprintf(stderr, "accepted a malformed mosaic %dx%d\n", m.width, m.height);
      std::abort();
    }
    if (size_t(m.width) * size_t(m.height) <= (size_t(1) << 22)) {
      levelled_mosaic(m, cam.fourcc, cam.levels, 2, 1, "fuzz.dng");
    }
  } catch (const tool_error& e) {
    const std::string what = e.what();
    if (what.empty() || what.find('\n') != std::string::npos) {
      std::fprintf(stderr, "refusal is not one line: '%s'\n", what.c_str());
      std::abort();
    }
  }
  return 0;
}
