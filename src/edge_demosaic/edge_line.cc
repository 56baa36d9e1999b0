// Line functions of the edge demosaic: one kernel per line, chosen by the
// call's option bytes, the line's phase and (for "RGB4") whether the call
// streams and the destination line's alignment, then the two border pixels.
#include <cstring>

#include "edge_demosaic/edge_demosaic.h"

namespace tavrix {
namespace {

// Pixel 0 becomes a copy of pixel 1 and pixel w-1 a copy of pixel w-2: the
// kernels compute neither from a full neighbourhood.
void copy_border_pixels(uint8_t* out, int w, int bytes_per_pixel) {
  std::memcpy(out, out + bytes_per_pixel, size_t(bytes_per_pixel));
  std::memcpy(out + ptrdiff_t(w - 1) * bytes_per_pixel, out + ptrdiff_t(w - 2) * bytes_per_pixel,
              size_t(bytes_per_pixel));
}

}  // namespace

void edge_line_rgb4(unsigned phase, const edge_line_job& job, int width,
                    const edge_context& ctx) {
  const bool stream = ctx.stream_lines != 0 && (reinterpret_cast<uintptr_t>(job.out) & 31) == 0;
  const bool matrix = ctx.apply_matrix() != 0;
  rgb4_kernels.by[stream][matrix][ctx.smooth_green() != 0][phase & 3](matrix ? &ctx : nullptr,
                                                                      job, width);
  copy_border_pixels(job.out, width, 4);
}

void edge_line_rgb3(unsigned phase, const edge_line_job& job, int width,
                    const edge_context& ctx) {
  const bool matrix = ctx.apply_matrix() != 0;
  rgb3_kernels.by[matrix][ctx.smooth_green() != 0][phase & 3](matrix ? &ctx : nullptr, job, width);
  copy_border_pixels(job.out, width, 3);
}

}  // namespace tavrix
