// SPDX-License-Identifier: MIT
// tavrix-filter demosaic-edge: an 8-bit Bayer mosaic to RGB, edge-directed.
#include "cli/command_support.h"

#include <cstring>

#include "camera/sensor_levels.h"
#include "host/tool_error.h"
#include "io/raw_files.h"

// The decimal text of a numeric macro, for the help text.
#define TAVRIX_TEXT(x) #x
#define TAVRIX_NUMBER_TEXT(x) TAVRIX_TEXT(x)

namespace tavrix::tool {
namespace {

int demosaic_edge(const command_line& args) {
  const io_paths io = input_output(args);
  const run_settings run = run_settings_of(args);
  const auto raw = raw_layout_of(args);
  const uint32_t dst_code = code_of(args.choice("--to", "RGB4", {"RGB3", "RGB4"}));
  color_transform_params params = colour_params(args);
  params.smooth_green = args.has("--smooth-green");
  sensor_levels_of(args);  // malformed levels fail before any work
  const host_setup host = load_host(args);

  const mosaic_input input = read_mosaic_input(args, io, raw);
  const raster& in = input.image;
  const uint32_t in_code = mosaic_code(args, in, io.input);
  // Deeper mosaics reach the 8-bit filter through the pre-pass when their
  // levels are known: given as options, declared by the file (below 16
  // bits) or read from a camera raw file.
  const bool to_8_bits = in.bytes_per_sample == 1 || levels_given(args) ||
                         declared_maximum(in) < 65535 || input.camera;
  if (!to_8_bits)
    throw tool_error(input_is(io.input, in, "Bayer") +
                     "; the edge demosaic takes 8-bit mosaics; use demosaic-matrix for 16-bit, "
                     "or give its --white-level to map it to 8 bits");
  require_size(io.input, in,
               {"the edge demosaic", TAVRIX_EDGE_MIN_WIDTH, TAVRIX_EDGE_MIN_HEIGHT, true, false,
                "Bayer"});
  const host_image src = levelled_mosaic(in, in_code, input.levels, 1, run.threads, io.input);
  const uint32_t src_code = src.fourcc();
  const host_image dst(dst_code, in.width, in.height);
  const auto filter = reinterpret_cast<transform_by_edge_fn>(
      host.module->two_image_filter(edge_family, dst.type(), src.type(), host.features));

  frame_job job;
  // Strips of even heights keep the frame's phase on their first lines.
  job.strips = plan_strips(src.height(), run.threads, 2, TAVRIX_EDGE_MIN_HEIGHT);
  job.strip_task = [&](int i) {
    const strip s = job.strips[size_t(i)];
    image_buffer d = dst.strip(s.first, s.end, TAVRIX_IMAGE_FLAG_TOP_DOWN);
    const image_buffer b = src.strip(s.first, s.end, continuation_flags(s, src.height()));
    filter(&d, &b, &params);
  };
  const auto times = run_frames(run, job);
  // The picture keeps the mosaic's light, and says which it is.
  write_options written = io.written;
  written.encoding = mosaic_light(in, input.camera.has_value());
  write_image(io.output, dst, written);
  report(args, run, src_code, dst_code, dst, job.strips.size(), times);
  return 0;
}

}  // namespace

subcommand demosaic_edge_command() {
  return {"demosaic-edge", "[options] INPUT OUTPUT",
          "8-bit Bayer mosaic to RGB, edge-directed",
          "Demosaics a Bayer mosaic (grey PNG or PGM, raw, or a camera raw file)\n"
          "into RGB with green interpolated along edges, optionally smoothing green\n"
          "in flat areas and applying a 3x3 colour matrix. The source needs an even\n"
          "width of at least " TAVRIX_NUMBER_TEXT(TAVRIX_EDGE_MIN_WIDTH) " and at least "
          TAVRIX_NUMBER_TEXT(TAVRIX_EDGE_MIN_HEIGHT) " lines. Deeper mosaics\n"
          "(packed RAW10/12, camera raw files, or 16 bits with sensor levels) are\n"
          "mapped to 8 bits by the sensor-level pre-pass.",
          with_common(with_sensor_levels({{"--to", "CODE", "RGB3 or RGB4 (default RGB4)"},
                       matrix_option,
                       {"--smooth-green", nullptr, "smooth green in flat areas"},
                       bayer_option}),
                      true),
          demosaic_edge};
}

}  // namespace tavrix::tool
