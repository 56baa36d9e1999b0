// SPDX-License-Identifier: MIT
// tavrix-filter yuv2rgb: planar YUV to packed RGB.
#include "cli/command_support.h"

#include <cstring>

#include "host/tool_error.h"

namespace tavrix::tool {
namespace {

int yuv2rgb(const command_line& args) {
  const io_paths io = input_output(args);
  const run_settings run = run_settings_of(args);
  const auto raw = raw_layout_of(args);
  // The optional is kept because the default depends on the input's depth, unknown until the file
  // is read. The call to choice just checks the spelling early, so its result is dropped.
  const auto to = args.value("--to");
  if (to) args.choice("--to", "", {"RGB3", "RGB4", "RGB6"});
  const host_setup host = load_host(args);

  const raster in = read_input(io, raw);
  if (in.planes != 3)
    throw tool_error(input_is(io.input, in) + "; yuv2rgb reads planar YUV: a raw file with "
                                              "--size WxH and --format yuv444p or yuv444p16le");
  const bool deep = in.bytes_per_sample == 2;
  const uint32_t src_code = in.fourcc;
  const uint32_t dst_code = code_of(to.value_or(deep ? "RGB6" : "RGB4"));
  // Both sides must agree: 16-bit input goes with RGB6 and 8-bit input with the other two. For
  // example, yuv444p with --to RGB6 compares false with true and is refused.
  if (deep != (dst_code == code("RGB6")))
    throw tool_error(input_is(io.input, in) +
                     (deep ? "; yuv444p16le converts to RGB6 only; RGB3 and RGB4 come from yuv444p"
                           : "; yuv444p converts to RGB3 or RGB4; RGB6 comes from yuv444p16le"));
  // The 16-bit conversion takes any width (narrow lines pixel by pixel).
  require_size(io.input, in, {"YUV to RGB", deep ? 1 : TAVRIX_YU8P_MIN_DST_WIDTH, 1, false, false});
  const host_image src = to_host_image(in, src_code);
  const host_image dst(dst_code, in.width, in.height);
  const auto filter = reinterpret_cast<image_transform_fn>(
      host.module->two_image_filter(yuv_family, dst.type(), src.type(), host.features));

  frame_job job;
  job.strips = plan_strips(src.height(), run.threads, 1, 1);  // lines are independent
  // Each task builds its own views of the same line range in both images, so tasks write to
  // separate lines of dst and need no locking.
  job.strip_task = [&](int i) {
    const strip s = job.strips[size_t(i)];
    image_buffer d = dst.strip(s.first, s.end, TAVRIX_IMAGE_FLAG_TOP_DOWN);
    // No continuation flags are passed, unlike in the matrix demosaic, since no line needs its
    // neighbours.
    const image_buffer b = src.strip(s.first, s.end, 0);
    filter(&d, &b);
  };
  const auto times = run_frames(run, job);
  // Planar YUV is video: display-referred.
  write_options written = io.written;
  // io is const, so the encoding is set on a copy of its write options.
  written.encoding = write_options::encoding::display;
  write_image(io.output, dst, written);
  report(args, run, src_code, dst_code, dst, job.strips.size(), times);
  return 0;
}

}  // namespace

// The three --to codes appear here as help text and again in the choice call in yuv2rgb; a new
// destination has to be added to both, and to the depth test there.
subcommand yuv2rgb_command() {
  return {"yuv2rgb", "[options] INPUT OUTPUT", "planar YUV to RGB",
          "Converts planar YUV (raw yuv444p to RGB3 or RGB4, raw yuv444p16le to\n"
          "RGB6), e.g. --size 384x256 --format yuv444p.",
          with_common({{"--to", "CODE", "RGB3 or RGB4 for 8-bit, RGB6 for 16-bit input\n"
                                        "(default RGB4 or RGB6)"}},
                      true),
          yuv2rgb};
}

}  // namespace tavrix::tool
