// SPDX-License-Identifier: MIT
// Sharpness and denoise: each luma variant on "Y16 " (2 bytes read and 2
// written per pixel) and a "YUGp" frame with denoising, chroma smoothed
// (6 + 6).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sharpness_denoise/sharpness_denoise_filter.h"
#include "image/image.h"
#include "support/bench_support.h"
// The per-pixel model, built into this program for the check below.
#include "reference/sharpness_denoise_ref.h"

namespace tavrix::bench {
namespace {

struct frames {
  frames(uint32_t code, int w, int h)
      : planes(code == fourcc("YUGp") ? 3 : 1),
        plane_bytes(size_t(w) * 2 * h),
        src(plane_bytes * planes),
        dst(plane_bytes * planes),
        check(plane_bytes * planes) {
    fill_random(src.data, src.size, 7);
    s = record(code, w, h, src.data);
    d = record(code, w, h, dst.data);
  }
  image_buffer record(uint32_t code, int w, int h, uint8_t* data) const {
    image_buffer b{};
    b.fourcc = code;
    b.width = w;
    b.height = h;
    b.pitch = w * 2;
    b.data = data;
    b.plane_offset = int32_t(plane_bytes);
    return b;
  }
  int planes;
  size_t plane_bytes;
  aligned_buffer src, dst, check;
  image_buffer s, d;
};

// The first lines of the frame, filtered and modelled, must agree before
// any timing.
void check_against_model(frames& f, int32_t sharpness, int32_t denoise) {
  image_buffer s = f.s, d = f.d, c = f.d;
  s.height = d.height = c.height = 24;
  c.data = f.check.data;
  sharpness_denoise_filter(&d, &s, sharpness, denoise);
  test::ref_sharpness_denoise_filter(&c, &s, sharpness, denoise);
  const size_t lines = size_t(24) * size_t(s.pitch);
  for (int k = 0; k < f.planes; ++k)
    if (std::memcmp(f.dst.data + k * f.plane_bytes, f.check.data + k * f.plane_bytes, lines) != 0)
      std::abort();
}

void register_filter(const char* name, uint32_t code, int32_t sharpness, int32_t denoise) {
  const double bytes = code == fourcc("YUGp") ? 6 : 2;
  register_case(name, {bytes, bytes}, [=](int w, int h) -> frame_call {
    auto f = std::make_shared<frames>(code, w, h);
    check_against_model(*f, sharpness, denoise);
    return [f, sharpness, denoise] {
      sharpness_denoise_filter(&f->d, &f->s, sharpness, denoise);
    };
  });
}

const bool registered = [] {
  register_filter("sharpness_denoise/Y16_denoise_sharpen", fourcc("Y16 "), 7, 10);
  register_filter("sharpness_denoise/Y16_denoise", fourcc("Y16 "), 0, 10);
  register_filter("sharpness_denoise/Y16_sharpen", fourcc("Y16 "), 7, 0);
  register_filter("sharpness_denoise/YUGp_denoise_sharpen", fourcc("YUGp"), 7, 10);
  return true;
}();

}  // namespace
}  // namespace tavrix::bench
