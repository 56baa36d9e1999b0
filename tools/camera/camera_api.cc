// SPDX-License-Identifier: MIT
// The C functions of libtavrix_camera (tavrix/camera.h) over the program's
// own code: the same develop sequence, reader and strip recipe.
#include "tavrix/camera.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "camera/sensor_levels.h"
#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/develop.h"
#include "host/strips.h"
#include "host/tool_error.h"
#include "io/raw_files.h"

namespace tavrix::tool {
namespace {

void put_text(const std::string& text, char* out, size_t size) {
  if (!out || !size) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// Runs f, turning whatever it throws into status and message as the
// program reports them.
template <typename F>
int32_t guarded(char* message, size_t message_size, F f) {
  try {
    f();
    put_text("", message, message_size);
    return 0;
  } catch (const usage_error& e) {
    put_text(e.what(), message, message_size);
    return exit_usage;
  } catch (const std::bad_alloc&) {
    put_text("out of memory", message, message_size);
  } catch (const std::exception& e) {
    put_text(e.what(), message, message_size);
  }
  return exit_failure;
}

const char* layout_name(uint32_t fourcc) {
  static const std::string names[4] = {"RGGB", "GRBG", "GBRG", "BGGR"};
  for (const std::string& n : names)
    if (bayer_code_for(n, 2) == fourcc) return n.c_str();
  return "";
}

tavrix_raw_info info_of(const camera_raw& c) {
  tavrix_raw_info info{};
  info.width = c.mosaic.width;
  info.height = c.mosaic.height;
  std::snprintf(info.layout, sizeof info.layout, "%s", layout_name(c.fourcc));
  int bits = 1;
  while (bits < 16 && (1 << bits) - 1 < c.levels.white) ++bits;
  info.bits = bits;
  for (int k = 0; k < 4; ++k) info.black[k] = c.levels.black[size_t(k)];
  info.white = c.levels.white;
  info.as_shot_wb[0] = float(c.levels.gain[cfa_red]) / gain_one;
  info.as_shot_wb[1] = float(c.levels.gain[cfa_green_red]) / gain_one;
  info.as_shot_wb[2] = float(c.levels.gain[cfa_blue]) / gain_one;
  for (int k = 0; k < 9; ++k) info.camera_to_srgb[k] = c.camera_to_srgb[size_t(k)];
  std::snprintf(info.camera, sizeof info.camera, "%s", c.camera.c_str());
  info.colour_matrices = int32_t(std::min<size_t>(c.calibrations.size(), 2));
  for (size_t m = 0; m < size_t(info.colour_matrices); ++m) {
    info.calibration_kelvin[m] = float(c.calibrations[m].kelvin);
    for (size_t k = 0; k < 9; ++k) info.xyz_to_camera[m][k] = float(c.calibrations[m].xyz_to_camera[k]);
  }
  return info;
}

// The mosaic in memory as develop reads a camera raw file.
mosaic_input mosaic_of(const uint16_t* samples, const tavrix_raw_info& info) {
  if (info.width < 2 || info.height < 2 || info.width > 65536 || info.height > 65536)
    throw tool_error("the mosaic is " + size_text(info.width, info.height));
  const uint32_t fourcc = bayer_code_for(std::string(info.layout, strnlen(info.layout, sizeof info.layout)), 2);
  if (!fourcc)
    throw tool_error("the layout '" + std::string(info.layout, strnlen(info.layout, sizeof info.layout)) +
                     "' is not RGGB, GRBG, GBRG or BGGR");
  camera_raw c;
  c.fourcc = fourcc;
  c.mosaic.width = info.width;
  c.mosaic.height = info.height;
  c.mosaic.bytes_per_sample = 2;
  c.mosaic.fourcc = fourcc;
  c.mosaic.container = "camera raw";
  c.mosaic.file_bits = info.bits;
  c.mosaic.max_value = info.white;
  c.mosaic.samples.resize(size_t(info.width) * size_t(info.height) * 2);
  std::memcpy(c.mosaic.samples.data(), samples, c.mosaic.samples.size());
  for (int k = 0; k < 4; ++k) c.levels.black[size_t(k)] = info.black[k];
  c.levels.white = info.white;
  auto steps = [](float g) {
    if (!(g > 0)) throw tool_error("the as-shot balance must be positive");
    return int(std::min(std::max(std::nearbyint(double(g) * gain_one), 1.0), 64.0 * gain_one));
  };
  // Gains relative to green, as a raw file's as-shot balance.
  if (!(info.as_shot_wb[1] > 0)) throw tool_error("the as-shot balance must be positive");
  c.levels.gain = {steps(info.as_shot_wb[0] / info.as_shot_wb[1]), gain_one, gain_one,
                   steps(info.as_shot_wb[2] / info.as_shot_wb[1])};
  for (int k = 0; k < 9; ++k) c.camera_to_srgb[size_t(k)] = info.camera_to_srgb[k];
  c.camera = std::string(info.camera, strnlen(info.camera, sizeof info.camera));
  if (info.colour_matrices < 0 || info.colour_matrices > 2)
    throw tool_error("the colour matrices number " + std::to_string(info.colour_matrices) +
                     "; a camera has 0, 1 or 2");
  for (size_t m = 0; m < size_t(info.colour_matrices); ++m) {
    camera_calibration k;
    k.kelvin = info.calibration_kelvin[m];
    for (size_t j = 0; j < 9; ++j) k.xyz_to_camera[j] = info.xyz_to_camera[m][j];
    c.calibrations.push_back(k);
  }
  c.area_width = info.width;
  c.area_height = info.height;
  mosaic_input in;
  in.image = c.mosaic;
  in.camera = std::move(c);
  return in;
}

}  // namespace
}  // namespace tavrix::tool

using namespace tavrix::tool;

extern "C" {

int32_t tavrix_camera_abi_version(void) { return TAVRIX_CAMERA_ABI_VERSION; }

int32_t tavrix_camera_read_raw(const char* path, tavrix_raw_info* info, uint16_t** samples,
                               char* message, size_t message_size) {
  return guarded(message, message_size, [&] {
    if (!path || !info || !samples) throw tool_error("a null argument");
    *samples = nullptr;
    camera_raw c = read_camera_raw(path);
    *info = info_of(c);
    const size_t bytes = c.mosaic.samples.size();
    auto* out = static_cast<uint16_t*>(std::malloc(std::max<size_t>(bytes, 1)));
    if (!out) throw std::bad_alloc();
    std::memcpy(out, c.mosaic.samples.data(), bytes);
    *samples = out;
  });
}

int32_t tavrix_camera_develop(int32_t argc, const char* const* argv, const uint16_t* mosaic,
                              const tavrix_raw_info* info, tavrix_picture* picture, char* report,
                              size_t report_size, char* message, size_t message_size) {
  return guarded(message, message_size, [&] {
    if (!picture || (argc > 0 && !argv) || (mosaic && !info)) throw tool_error("a null argument");
    *picture = {};
    std::vector<std::string> args{"develop"};
    for (int32_t i = 0; i < argc; ++i) args.push_back(argv[i] ? argv[i] : "");
    if (mosaic) args.push_back("(memory)");
    // The picture stays in memory; the name only satisfies the command
    // line's checks and stands for the output in the report.
    args.push_back("(memory).ppm");
    developed run = run_develop(develop_command_line({args.begin() + 1, args.end()}),
                                mosaic ? std::optional<mosaic_input>(mosaic_of(mosaic, *info))
                                       : std::nullopt);
    const picture_lines p = developed_picture(run);
    const int w = p.width, h = p.height, bytes = p.bytes_per_sample;
    const size_t line = size_t(w) * 3 * size_t(bytes);
    auto* out = static_cast<uint8_t*>(std::malloc(line * size_t(h)));
    if (!out) throw std::bad_alloc();
    for (int y = 0; y < h; ++y) std::memcpy(out + size_t(y) * line, p.line(y), line);
    picture->width = w;
    picture->height = h;
    picture->bytes_per_sample = bytes;
    picture->samples = out;
    put_text(developed_report(run), report, report_size);
  });
}

void tavrix_camera_free(void* p) { std::free(p); }

int32_t tavrix_camera_main(int32_t argc, char** argv) {
  try {
    return run_program(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const usage_error& e) {
    std::fprintf(stderr, "tavrix-filter: %s\n", e.what());
    return exit_usage;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "tavrix-filter: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrix-filter: %s\n", e.what());
  }
  return exit_failure;
}

}  // extern "C"
