// SPDX-License-Identifier: MIT
// tavrix-filter tonemap: photoreceptor tone mapping of a 16-bit mosaic or grey
// picture, in place.
#include "cli/command_support.h"

#include <cstring>
#include <memory>

#include "camera/sensor_levels.h"
#include "host/tonemap_strips.h"
#include "host/tool_error.h"
#include "io/raw_files.h"

namespace tavrix::tool {
namespace {

// Strips of a mosaic are converted as tonemap_strips describes.
int tonemap(const command_line& args) {
  // Options are read before load_host and before the picture, so a malformed option stops the run
  // before the module is loaded or any pixel is read.
  const io_paths io = input_output(args);
  const run_settings run = run_settings_of(args);
  const auto raw = raw_layout_of(args);
  tonemapping_params params{};
  // The defaults are chosen together. With gain 2 and offset 0, a full-scale sample x = 1 at sigma
  // 1 gives 1 / (1 + 1) * 2 + 0 = 1, and black gives 0. Changing one default alone breaks the
  // promise in the help text.
  params.intensity = args.real_number("--intensity", 0);
  params.global_mix = args.real_number("--global-mix", 0);
  params.global_level = args.real_number("--global-level", 0);
  params.contrast = args.real_number("--contrast", 0.5f);
  params.output_gain = args.real_number("--gain", 2);
  params.output_offset = args.real_number("--offset", 0);
  sensor_levels_of(args);  // malformed levels fail before any work
  const host_setup host = load_host(args);

  const mosaic_input input = read_mosaic_input(args, io, raw);
  const raster& in = input.image;
  uint32_t image_code;
  // A raw --format of Y16 or Y800 implies grey without --mono. A picture without a format code and
  // without --mono takes the mosaic branch, even when its content is plain grey.
  if (args.has("--mono") || in.fourcc == code("Y16 ") || in.fourcc == code("Y800")) {
    if (in.planes != 1 || in.channels != 1)
      throw tool_error(input_is(io.input, in) + "; tonemap reads a grey picture or mosaic");
    if (levels_given(args))
      throw usage_error("--black-level, --white-level and --wb apply to Bayer mosaics, not to "
                        "--mono pictures");
    // The 8-bit code survives just long enough for the depth test below to refuse the picture with
    // a message that says grey.
    image_code = in.bytes_per_sample == 2 ? code("Y16 ") : code("Y800");
  } else {
    image_code = mosaic_code(args, in, io.input);
  }
  const bool mono = image_code == code("Y16 ") || image_code == code("Y800");
  if (in.bytes_per_sample != 2)
    throw tool_error(input_is(io.input, in, mono ? "grey" : "Bayer") +
                     "; tone mapping takes 16-bit mosaics or 16-bit grey pictures (--mono)");
  require_size(io.input, in,
               {"tone mapping", TAVRIX_TONEMAPPING_MIN_WIDTH, TAVRIX_TONEMAPPING_MIN_HEIGHT,
                false, false, mono ? "grey" : "Bayer"});
  // Mosaics reach full scale through the sensor-level pre-pass, grey
  // pictures by the readers' scaling.
  host_image image;
  if (mono) {
    // scale_to_full_scale changes its argument and in is a const reference, so the scaling works
    // on a separate raster.
    raster grey = in;
    scale_to_full_scale(grey);
    image = to_host_image(grey, image_code);
  } else {
    image = levelled_mosaic(in, image_code, input.levels, 2, run.threads, io.input);
  }
  // The cast is unchecked: the family constant passed to the getter and the function type named
  // here must change together.
  const auto filter = reinterpret_cast<tonemapping_fn>(
      host.module->in_place_filter(tonemapping_family, image.type(), host.features));

  // This object prepares each frame and runs its strips, and the lambdas below hold it by
  // reference, so it has to stay alive until run_frames returns.
  tonemap_strips strips(image, filter, params, run.threads);
  frame_job job;
  job.strips = strips.strips();
  const size_t n = job.strips.size();
  // The filter overwrites its input, so a second run would tone-map the first run's result. A
  // clone is made just when --repeat asks for more than one run; run_frames does not call
  // restore_input before the first frame, so the empty image is never copied from.
  const host_image original = run.repeat > 1 ? image.clone() : host_image();
  job.restore_input = [&] { image.copy_pixels_from(original); };
  job.before_strips = [&] { strips.before_strips(); };
  job.strip_task = [&](int i) { strips.run_strip(i); };
  const auto times = run_frames(run, job);
  // Tone-mapped samples are display-referred, no longer linear light.
  write_options written = io.written;
  written.encoding = write_options::encoding::display;
  write_image(io.output, image, written);
  // The same code stands for source and destination because the conversion is in place.
  report(args, run, image_code, image_code, image, n, times);
  return 0;
}

}  // namespace

// The final true adds the raw-input, threading and repeat options that tonemap reads through
// raw_layout_of and run_settings_of. An option read in tonemap needs its entry in this list as
// well.
subcommand tonemap_command() {
  return {"tonemap", "[options] INPUT OUTPUT",
          "16-bit mosaic or grey picture, photoreceptor tone mapping",
          "Rewrites a 16-bit Bayer mosaic (or, with --mono, a 16-bit grey picture)\n"
          "with the response x / (sigma + x) * gain + offset, sigma from the\n"
          "adaptation level (on mosaics the mean of three neighbours) by a cached\n"
          "curve. The defaults keep black at black and full scale at full scale.\n"
          "One state record per strip is kept across the --repeat runs.",
          with_common(with_sensor_levels({{"--mono", nullptr, "the input is monochrome (\"Y16 \"), not a mosaic"},
                       ranged("--intensity", "V", "brightness (default 0)", tone_intensity),
                       ranged("--global-mix", "V", "weight of --global-level in the adaptation (default 0)", tone_global_mix),
                       ranged("--global-level", "V", "global adaptation level, 1 = full scale (default 0)", tone_global_level),
                       ranged("--contrast", "V", "exponent of the adaptation level (default 0.5)", tone_contrast),
                       ranged("--gain", "V", "output gain, 1 = full scale (default 2)", tone_output_gain),
                       ranged("--offset", "V", "output offset, 1 = full scale (default 0)", tone_output_offset),
                       bayer_option}),
                      true),
          tonemap};
}

}  // namespace tavrix::tool
