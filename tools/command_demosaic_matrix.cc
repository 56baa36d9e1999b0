// tavrix-filter demosaic-matrix: an 8- or 16-bit Bayer mosaic to RGB or YUV
// through the matrix family.
#include "command_support.h"

#include <cstring>

#include "raw_files.h"
#include "sensor_levels.h"
#include "tool_error.h"

namespace tavrix::tool {
namespace {

int demosaic_matrix(const command_line& args) {
  const io_paths io = input_output(args);
  const run_settings run = run_settings_of(args);
  const auto raw = raw_layout_of(args);
  const auto to = args.value("--to");
  // A misspelt format fails here, before the module is loaded; whether it suits the input's depth
  // can be tested only after reading.
  if (to) args.choice("--to", "", {"RGB3", "RGB4", "YU8p", "RGB6", "YUGp", "YUfp"});
  // colour_params supplies a neutral matrix, with the matrix step switched on only by --matrix.
  // The four assignments that follow fill in the remaining controls, and their defaults of 0, 0, 1
  // and 0 leave the picture neutral too.
  color_transform_params params = colour_params(args);
  params.contrast = args.real_number("--contrast", 0);
  params.brightness = args.real_number("--brightness", 0);
  params.saturation = args.real_number("--saturation", 1);
  params.hue = args.real_number("--hue", 0);
  sensor_levels_of(args);  // malformed levels fail before any work
  const host_setup host = load_host(args);

  const mosaic_input input = read_mosaic_input(io.input, raw);
  const raster& in = input.image;
  // A camera raw file's own levels, under the options.
  const sensor_levels levels =
      sensor_levels_of(args, input.camera ? input.camera->levels : sensor_levels{});
  // mosaic_code refuses planar and colour input, so the lines below can rely on one plane with one
  // sample per pixel.
  const uint32_t src_code = mosaic_code(args, in, io.input);
  const bool deep = in.bytes_per_sample == 2;
  const uint32_t dst_code = code_of(to.value_or(deep ? "RGB6" : "RGB4"));
  // This test has to come before the filter is fetched, because the getter does not look at the
  // destination and would not refuse an unsuitable one. For example, --to RGB6 on an 8-bit mosaic
  // stops here.
  if (!matrix_filter_writes(deep, dst_code))
    throw tool_error(refusal(matrix_family, src_code, dst_code));
  require_even_width(io.input, in);
  if (in.height % 2)
    throw tool_error(io.input + ": the matrix transform needs an even number of lines; this "
                                "mosaic has " + std::to_string(in.height));
  // The minimum width depends on the depth, while the minimum of four lines holds for both.
  const int min_width = deep ? TAVRIX_MATRIX_MIN_WIDTH_16 : TAVRIX_MATRIX_MIN_WIDTH_8;
  if (in.width < min_width || in.height < 4)
    throw tool_error(io.input + ": the matrix transform needs at least " +
                     size_text(min_width, 4) + " pixels for a " + (deep ? "16" : "8") +
                     "-bit mosaic; this one is " + size_text(in.width, in.height));
  // The sample size is passed through, so an 8-bit mosaic stays 8-bit and the source keeps
  // matching src_code. Tone mapping, by contrast, always asks for two bytes.
  const host_image src =
      levelled_mosaic(in, src_code, levels, in.bytes_per_sample, run.threads, io.input);
  // The destination has the mosaic's full size: every mosaic sample becomes one output pixel.
  const host_image dst(dst_code, in.width, in.height);
  const auto filter = reinterpret_cast<transform_by_matrix_fn>(
      host.module->two_image_filter(matrix_family, dst.type(), src.type(), host.features));

  frame_job job;
  // A mosaic cannot be cut at arbitrary lines as the YUV conversion can: its colours repeat every
  // two lines, and the filter reads neighbouring lines.
  job.strips = plan_strips(src.height(), run.threads, 2, 4);
  job.strip_task = [&](int i) {
    const strip s = job.strips[size_t(i)];
    image_buffer d = dst.strip(s.first, s.end, 0);
    // The flags tell the filter that real picture lines lie beyond the strip's edge, which its 5x5
    // window needs to give the same result as one call on the whole frame. Without them an inner
    // cut would be treated as a picture border. Only the source needs them.
    const image_buffer b = src.strip(s.first, s.end, continuation_flags(s, src.height()));
    // The tasks share one parameter block, which is complete before run_frames starts them.
    filter(&d, &b, &params);
  };
  const auto times = run_frames(run, job);
  write_image(io.output, dst);
  report(args, run, src_code, dst_code, dst, job.strips.size(), times);
  return 0;
}

}  // namespace

// The sensor-level options are added by with_sensor_levels and read through sensor_levels_of. The
// formats listed for --to must stay in step with the choice call and with matrix_filter_writes.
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
                       {"--contrast", "V", "0 neutral; > 0 raises, < 0 lowers contrast"},
                       {"--brightness", "V", "added to luma, 1 = full scale (default 0)"},
                       {"--saturation", "V", "chroma gain (default 1)"},
                       {"--hue", "V", "chroma rotation in half-turns (default 0)"},
                       bayer_option}),
                      true),
          demosaic_matrix};
}

}  // namespace tavrix::tool
