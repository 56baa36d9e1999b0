// SPDX-License-Identifier: MIT
// What the subcommands of tavrix-filter share: the common options, input and
// output paths, raw layouts, loading the module, Bayer codes, colour
// parameters, and running a frame by strips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "host/host_image.h"
#include "host/module_host.h"
#include "host/strips.h"
#include "io/image_files.h"
#include "tavrix/img_filter.h"

namespace tavrix::tool {

// One subcommand: its name, help texts, options and what runs it.
struct subcommand {
  const char* name;
  const char* usage;
  const char* summary;
  const char* description;
  std::vector<option_def> options;
  int (*run)(const command_line&);
};

// The subcommands, one file each.
subcommand demosaic_edge_command();
subcommand demosaic_matrix_command();
subcommand tonemap_command();
subcommand sharpen_command();
subcommand yuv2rgb_command();
subcommand info_command();
subcommand develop_command();
subcommand mosaic_command();

// ---- options ----

extern const option_def matrix_option;
extern const option_def bayer_option;

// A subcommand's own options followed by the shared ones (the frame options
// only for subcommands that convert frames).
std::vector<option_def> with_common(std::vector<option_def> own, bool processes_frames);

// --crop X,Y,W,H: the part of the input that is used.
struct crop_box {
  int x = 0, y = 0, width = 0, height = 0;
};

struct io_paths {
  std::string input, output;
  write_options written;  // --png-compression
  std::optional<crop_box> crop;
};

// The two positional paths and how the output is written; an unknown output
// type and a bad --png-compression fail before any work (an output that is
// the input fails earlier still, in run_program, for every subcommand).
io_paths input_output(const command_line& args);
// --size and --format, or nothing for a picture file.
std::optional<raw_layout> raw_layout_of(const command_line& args);
// The input file's pixels on the module's full scale (PGM/PPM maxval and
// PNG sBIT below 255 or 65535 are scaled up), or as the file holds them
// with `to_full_scale` false: the Bayer paths leave the scaling to the
// sensor-level pre-pass, which then applies it exactly once.
// A PNG's dropped alpha channel is noted on stderr.
raster read_input(const std::string& path, const std::optional<raw_layout>& raw,
                  bool to_full_scale = true);
// The same, cropped by --crop.
raster read_input(const io_paths& io, const std::optional<raw_layout>& raw,
                  bool to_full_scale = true);
// --crop applied to a picture read otherwise (a camera raw file).
void crop_input(const io_paths& io, raster& in);
std::optional<crop_box> crop_of(const command_line& args);

struct run_settings {
  int threads = 1;
  int repeat = 1;
  bool timed = false;
};

run_settings run_settings_of(const command_line& args);

struct host_setup {
  std::unique_ptr<module_host> module;
  int32_t features = 0;
};

int32_t cpu_features_of(const command_line& args);
host_setup load_host(const command_line& args);

// ---- input formats ----

uint32_t bayer_code_for(const std::string& pattern, int bytes_per_sample);
// "RGGB", "GRBG", "GBRG" or "BGGR": the colours of the first two pixels of
// the first two lines of a mosaic code ("" for other codes).
std::string bayer_layout(uint32_t mosaic);
// What the pictures demosaiced from a mosaic hold: linear light when the
// mosaic is a camera raw file, says so (PNG gAMA 1.0) or is deeper than 8
// bits and says nothing (a sensor's dump); display-referred (sRGB) when its
// PNG names another gamma or it is an 8-bit file that says nothing.
decltype(write_options::encoding) mosaic_light(const raster& in, bool camera);

// ", as --crop X,Y leaves it" when the crop starts at an odd column or line
// (and so changes the layout that mosaic_code names), else "".
std::string crop_layout_note(const command_line& args);
uint32_t code_of(std::string text);
std::string size_text(int w, int h);
uint32_t mosaic_code(const command_line& args, const raster& in, const std::string& path);

// "PATH: an 8-bit Bayer PGM of 37x8": how refusals start, in the user's
// terms.
std::string input_is(const std::string& path, const raster& in, const char* grey_as = "grey");

// The sizes a filter takes, for refusals that say what is needed and, for
// an odd size, the --crop that makes it fit.
struct size_rule {
  std::string what;  // "the edge demosaic"
  int min_width, min_height;
  bool even_width, even_height;
  const char* grey_as = "grey";
};
void require_size(const std::string& path, const raster& in, const size_rule& rule);
void require_even_width(const std::string& path, const raster& in);

// ---- parameters ----

color_transform_params colour_params(const command_line& args);
uint32_t continuation_flags(const strip& s, int height);
bool matrix_filter_writes(bool deep, uint32_t dst);

// ---- running and timing ----

struct frame_job {
  std::vector<strip> strips;
  std::function<void()> restore_input;  // before every run but the first, not timed
  std::function<void()> before_strips;  // timed, on the calling thread
  std::function<void(int)> strip_task;  // timed, concurrently per strip
};

std::vector<double> run_frames(const run_settings& run, const frame_job& job);
void report(const command_line& args, const run_settings& run, uint32_t src, uint32_t dst,
            const host_image& image, size_t strips, const std::vector<double>& times);

}  // namespace tavrix::tool
