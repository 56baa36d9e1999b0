// SPDX-License-Identifier: MIT
// tavrix-filter sharpen: sharpness and denoise of 16-bit grey or planar YUV.
#include "cli/command_support.h"

#include <cstring>

#include "host/tool_error.h"

namespace tavrix::tool {
namespace {

// Runs one two-image filter over a 16-bit grey or planar YUV picture and writes a result of the
// same format and size. Options are parsed and the module is loaded before the input is read, so
// bad arguments fail early. The checked raster becomes a source image, the destination is
// allocated to match it, and a strip task shared by the worker threads calls the filter on
// matching line ranges of both. The file is written once, after the last repeat, and the timing
// line follows it.
int sharpen(const command_line& args) {
  const io_paths io = input_output(args);
  const run_settings run = run_settings_of(args);
  const auto raw = raw_layout_of(args);
  const int sharpness = args.whole_number("--sharpness", 0);
  const int denoise = args.whole_number("--denoise", 0);
  const host_setup host = load_host(args);

  const raster in = read_input(io, raw);
  const std::string takes =
      "; sharpness and denoise takes 16-bit grey pictures (gray16le) or yuv444p16le";
  if (in.channels != 1 || in.bytes_per_sample != 2) throw tool_error(input_is(io.input, in) + takes);
  // A code the raster already carries wins; otherwise three planes give YUGp and a single plane
  // gives Y16, as the check above has settled the two bytes per sample.
  const uint32_t src_code = in.fourcc     ? in.fourcc
                            : in.planes == 3 ? code("YUGp")
                            : in.bytes_per_sample == 2 ? code("Y16 ")
                                                       : code("Y800");
  // A raw --format can pass the channel and depth test and still name something else, such as a
  // 16-bit Bayer mosaic, so the code itself is tested too.
  if (src_code != code("Y16 ") && src_code != code("YUGp"))
    throw tool_error(io.input + ": " + quoted(src_code) + " from --format" + takes);
  require_size(io.input, in,
               {"sharpness and denoise", TAVRIX_SHARPNESS_MIN_WIDTH, TAVRIX_SHARPNESS_MIN_HEIGHT,
                false, false});
  const host_image src = to_host_image(in, src_code);
  const host_image dst(src_code, in.width, in.height);
  // The cast fixes the signature to two images and two levels, so the family constant and the
  // function type have to be changed together.
  const auto filter = reinterpret_cast<sharpness_denoise_fn>(
      host.module->two_image_filter(sharpness_family, dst.type(), src.type(), host.features));

  frame_job job;
  // Chroma planes of fewer lines than the box mean needs are copied rather
  // than smoothed, so planar strips keep at least that many lines.
  job.strips = plan_strips(src.height(), run.threads, 1,
                           src_code == code("YUGp") ? TAVRIX_SHARPNESS_CHROMA_MIN_HEIGHT
                                                    : TAVRIX_SHARPNESS_MIN_HEIGHT);
  // Only the source strip carries continuation flags. With 100 lines cut at 50, the first strip is
  // marked as continuing below and the second as continuing above, which tells a cut from a real
  // picture edge. No restore_input is set, because the repeats read the same source.
  job.strip_task = [&](int i) {
    const strip s = job.strips[size_t(i)];
    image_buffer d = dst.strip(s.first, s.end, 0);
    const image_buffer b = src.strip(s.first, s.end, continuation_flags(s, src.height()));
    filter(&d, &b, sharpness, denoise);
  };
  const auto times = run_frames(run, job);
  write_image(io.output, dst, io.written);
  report(args, run, src_code, src_code, dst, job.strips.size(), times);
  return 0;
}

}  // namespace

subcommand sharpen_command() {
  return {"sharpen", "[options] INPUT OUTPUT",
          "16-bit grey or planar YUV, sharpen and denoise",
          "Copies a 16-bit grey picture (\"Y16 \") or planar yuv444p16le (\"YUGp\")\n"
          "with its luma denoised towards the 5x5 mean in flat areas and sharpened\n"
          "by an unsharp mask at edges; with denoising, YUV chroma is smoothed.\n"
          "Both levels 0 (the default) give an exact copy.",
          with_common({ranged("--sharpness", "N", "sharpening level (default 0: none)", sharpen_sharpness),
                       ranged("--denoise", "N", "denoise level (default 0: none); -1 smooths\n"
                                                "the chroma of YUV only", sharpen_denoise)},
                      true),
          sharpen};
}

}  // namespace tavrix::tool
