// The two chroma planes of a "YUGp" image: smoothed with a 5 x 5 box mean
// when denoising is requested, copied otherwise. Chroma is never sharpened.
#include <cstring>

#include "image/image.h"
#include "sharpness_denoise/plane_lines.h"
#include "sharpness_denoise/sharpness_denoise.h"

namespace tavrix {

image_buffer plane_view(const image_buffer& yuv, int k) {
  image_buffer v{};
  v.fourcc = fourcc("Y16 ");
  v.width = yuv.width;
  v.height = yuv.height;
  v.pitch = yuv.pitch;
  v.data = plane_at(yuv, k);
  v.plane_offset = 0;
  v.flags = yuv.flags;
  return v;
}

void copy_chroma_planes(const image_buffer* dst, const image_buffer* src) {
  if (dst->width <= 0) return;
  const size_t bytes = size_t(dst->width) * 2;
  const uint8_t* const su = plane_at(*src, 1);
  const uint8_t* const sv = plane_at(*src, 2);
  uint8_t* const du = plane_at(*dst, 1);
  uint8_t* const dv = plane_at(*dst, 2);
  for (int r = 0; r < dst->height; ++r) {
    std::memcpy(line_at(du, r, dst->pitch), line_at(su, r, src->pitch), bytes);
    std::memcpy(line_at(dv, r, dst->pitch), line_at(sv, r, src->pitch), bytes);
  }
}

void smooth_chroma_planes(const image_buffer* dst, const image_buffer* src) {
  // Below this size the planes are copied; it also keeps box_mean_row well
  // inside the widths it handles.
  if (dst->width < 24 || dst->height < 8) {
    copy_chroma_planes(dst, src);
    return;
  }
  for (int k = 1; k <= 2; ++k) {
    const image_buffer d = plane_view(*dst, k), s = plane_view(*src, k);
    const plane_lines p{d.data, d.pitch, s.data, s.pitch, s.width, s.height, s.flags};
    filter_plane_lines(p, [&](uint8_t* dl, const uint8_t* sl) {
      box_mean_row(reinterpret_cast<uint16_t*>(dl), reinterpret_cast<const uint16_t*>(sl),
                   s.pitch, s.width);
    });
  }
}

}  // namespace tavrix
