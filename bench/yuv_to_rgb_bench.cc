// SPDX-License-Identifier: MIT
// Planar YUV to RGB at the bench sizes: "YU8p" to "RGB4" into aligned
// (streaming) and unaligned destinations, "YU8p" to "RGB3", "YUGp" to
// "RGB6". Each case is checked once against the per-pixel path (itself
// tested against the model) before it is timed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "yuv_to_rgb/yuv_to_rgb_filter.h"
#include "image/image.h"
#include "support/bench_support.h"
#include "yuv_to_rgb/yuv_to_rgb.h"

namespace tavrix::bench {
namespace {

using filter_fn = void (*)(image_buffer* dst, const image_buffer* src);

// The frames of one case: three planes in one buffer, one packed
// destination at `dst_shift` bytes past a 64-byte boundary.
struct yuv_frames {
  yuv_frames(int w, int h, int sample_bytes, int pixel_bytes, int dst_shift)
      : plane_bytes(size_t(w) * h * sample_bytes),
        dst_bytes(size_t(w) * h * pixel_bytes),
        planes(3 * plane_bytes),
        dst_buffer(dst_bytes + 64) {
    fill_random(planes.data, planes.size);
    src.fourcc = sample_bytes == 1 ? fourcc("YU8p") : fourcc("YUGp");
    src.width = w;
    src.height = h;
    src.pitch = w * sample_bytes;
    src.data = planes.data;
    src.plane_offset = int32_t(plane_bytes);
    dst.fourcc = pixel_bytes == 3 ? fourcc("RGB3") : pixel_bytes == 4 ? fourcc("RGB4") : fourcc("RGB6");
    dst.width = w;
    dst.height = h;
    dst.pitch = w * pixel_bytes;
    dst.data = dst_buffer.data + dst_shift;
    dst.flags = image_flag_top_down;
  }
  size_t plane_bytes, dst_bytes;
  aligned_buffer planes, dst_buffer;
  image_buffer src{}, dst{};
};

// The filter's frame must equal the per-pixel path's, byte for byte.
void check_once(const char* name, filter_fn filter, filter_fn pixels, yuv_frames& f) {
  filter(&f.dst, &f.src);
  aligned_buffer want(f.dst_bytes);
  image_buffer d = f.dst;
  d.data = want.data;
  pixels(&d, &f.src);
  if (std::memcmp(want.data, f.dst.data, f.dst_bytes) != 0) {
    std::fprintf(stderr, "%s differs from the per-pixel path\n", name);
    std::abort();
  }
}

// The per-pixel row of a format over the whole image, top-down, with the
// size its entry point takes.
template <yuv_output Out>
void pixels_of(image_buffer* dst, const image_buffer* src) {
  const bool yugp = Out == yuv_output::rgb6;
  yuv_plan plan{};
  plan.row = yuv_pixel_rows[int(Out)];
  plan.out = {dst->data, dst->pitch, 0, 1};
  plan.src = src->data;
  plan.src_pitch = src->pitch;
  plan.plane_offset = src->plane_offset;
  plan.width = yugp ? dst->width : src->width;
  plan.height = yugp ? dst->height : src->height;
  yuv_lines(plan);
}

void register_yuv_case(const char* name, filter_fn filter, filter_fn pixels, int sample_bytes,
                       int pixel_bytes, int dst_shift) {
  register_case(name, {3.0 * sample_bytes, double(pixel_bytes)},
                [=](int w, int h) -> frame_call {
                  auto f = std::make_shared<yuv_frames>(w, h, sample_bytes, pixel_bytes, dst_shift);
                  check_once(name, filter, pixels, *f);
                  return [f, filter] { filter(&f->dst, &f->src); };
                });
}

const bool registered = [] {
  register_yuv_case("yu8p_to_rgb4_aligned", yu8p_to_rgb4, pixels_of<yuv_output::rgb4>, 1, 4, 0);
  register_yuv_case("yu8p_to_rgb4_unaligned", yu8p_to_rgb4, pixels_of<yuv_output::rgb4>, 1, 4, 4);
  register_yuv_case("yu8p_to_rgb3", yu8p_to_rgb3, pixels_of<yuv_output::rgb3>, 1, 3, 0);
  register_yuv_case("yugp_to_rgb6_aligned", yugp_to_rgb6, pixels_of<yuv_output::rgb6>, 2, 8, 0);
  register_yuv_case("yugp_to_rgb6_unaligned", yugp_to_rgb6, pixels_of<yuv_output::rgb6>, 2, 8, 8);
  if (runs_avx512_rows()) {
    register_yuv_case("yu8p_to_rgb4_aligned_avx512", yu8p_to_rgb4_512,
                      pixels_of<yuv_output::rgb4>, 1, 4, 0);
    register_yuv_case("yu8p_to_rgb4_unaligned_avx512", yu8p_to_rgb4_512,
                      pixels_of<yuv_output::rgb4>, 1, 4, 4);
    register_yuv_case("yu8p_to_rgb3_avx512", yu8p_to_rgb3_512, pixels_of<yuv_output::rgb3>, 1,
                      3, 0);
    register_yuv_case("yugp_to_rgb6_aligned_avx512", yugp_to_rgb6_512,
                      pixels_of<yuv_output::rgb6>, 2, 8, 0);
    register_yuv_case("yugp_to_rgb6_unaligned_avx512", yugp_to_rgb6_512,
                      pixels_of<yuv_output::rgb6>, 2, 8, 8);
  }
  return true;
}();

}  // namespace
}  // namespace tavrix::bench
