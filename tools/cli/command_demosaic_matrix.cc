// SPDX-License-Identifier: MIT
// tavrix-filter demosaic-matrix: an 8- or 16-bit Bayer mosaic to RGB or YUV
// through the matrix family.
#include "cli/command_support.h"

#include <cstring>

#include "camera/sensor_levels.h"
#include "host/tool_error.h"
#include "io/raw_files.h"

namespace tavrix::tool {
namespace {

int demosaic_matrix(const command_line& args) {
  const io_paths io = input_output(args);
  const run_settings run = run_settings_of(args);
  const auto raw = raw_layout_of(args);
  const auto to = args.value("--to");
  if (to) args.choice("--to", "", {"RGB3", "RGB4", "YU8p", "RGB6", "YUGp", "YUfp"});
  color_transform_params params = colour_params(args);
  params.contrast = args.real_number("--contrast", 0);
  params.brightness = args.real_number("--brightness", 0);
  params.saturation = args.real_number("--saturation", 1);
  params.hue = args.real_number("--hue", 0);
  sensor_levels_of(args);  // malformed levels fail before any work
  const host_setup host = load_host(args);

  const mosaic_input input = read_mosaic_input(args, io, raw);
  const raster& in = input.image;
  const uint32_t src_code = mosaic_code(args, in, io.input);
  const bool deep = in.bytes_per_sample == 2;
  const uint32_t dst_code = code_of(to.value_or(deep ? "RGB6" : "RGB4"));
  if (!matrix_filter_writes(deep, dst_code))
    throw tool_error(input_is(io.input, in, "Bayer") + "; demosaic-matrix makes " +
                     (deep ? "RGB6, YUGp or YUfp from 16-bit mosaics; " + code_text(dst_code) +
                                 " needs an 8-bit one"
                           : "RGB3, RGB4 or YU8p from 8-bit mosaics; " + code_text(dst_code) +
                                 " needs a 16-bit one"));
  // Lines are converted in pairs.
  require_size(io.input, in,
               {"the matrix demosaic", deep ? TAVRIX_MATRIX_MIN_WIDTH_16 : TAVRIX_MATRIX_MIN_WIDTH_8,
                TAVRIX_MATRIX_MIN_HEIGHT, true, true, "Bayer"});
  const host_image src =
      levelled_mosaic(in, src_code, input.levels, in.bytes_per_sample, run.threads, io.input);
  const host_image dst(dst_code, in.width, in.height);
  const auto filter = reinterpret_cast<transform_by_matrix_fn>(
      host.module->two_image_filter(matrix_family, dst.type(), src.type(), host.features));

  frame_job job;
  job.strips = plan_strips(src.height(), run.threads, 2, TAVRIX_MATRIX_MIN_HEIGHT);
  job.strip_task = [&](int i) {
    const strip s = job.strips[size_t(i)];
    image_buffer d = dst.strip(s.first, s.end, 0);
    const image_buffer b = src.strip(s.first, s.end, continuation_flags(s, src.height()));
    filter(&d, &b, &params);
  };
  const auto times = run_frames(run, job);
  // The pictures keep the mosaic's light, and say which it is.
  write_options written = io.written;
  written.encoding = mosaic_light(in, input.camera.has_value());
  write_image(io.output, dst, written);
  report(args, run, src_code, dst_code, dst, job.strips.size(), times);
  return 0;
}

}  // namespace

subcommand demosaic_matrix_command() {
  return {"demosaic-matrix", "[options] INPUT OUTPUT",
          "8- or 16-bit Bayer mosaic to RGB or YUV, one 5x5 pass",
          "Demosaics an 8- or 16-bit Bayer mosaic with a 5x5 linear filter in which\n"
          "a colour matrix, contrast, brightness, saturation, hue and the conversion\n"
          "to YUV or RGB are folded together. 8-bit mosaics give RGB3, RGB4 or YU8p,\n"
          "16-bit ones RGB6, YUGp or YUfp (planar outputs: one grey picture per\n"
          "plane, NAME.Y.png, NAME.U.png, NAME.V.png, or raw planes for .yuv/.raw;\n"
          "YUfp pictures are rounded to 16 bits, raw YUfp keeps the floats).",
          with_common(with_sensor_levels({{"--to", "CODE",
                        "RGB3, RGB4, YU8p (8-bit), RGB6, YUGp, YUfp (16-bit);\n"
                        "default RGB4 or RGB6"},
                       matrix_option,
                       ranged("--contrast", "V", "0 neutral; > 0 raises, < 0 lowers contrast", matrix_contrast),
                       ranged("--brightness", "V", "added to luma, 1 = full scale (default 0)", matrix_brightness),
                       ranged("--saturation", "V", "chroma gain, 0 grey (default 1)", matrix_saturation),
                       ranged("--hue", "V", "chroma rotation in half-turns (default 0)", matrix_hue),
                       bayer_option}),
                      true),
          demosaic_matrix};
}

}  // namespace tavrix::tool
