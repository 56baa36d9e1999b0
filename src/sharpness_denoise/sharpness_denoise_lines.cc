// SPDX-License-Identifier: MIT
// The line loops of the sharpness and denoise filter, shared by the luma
// plane and the chroma planes: lines whose 5 x 5 window leaves the picture
// are copied, every other line gets its two first and two last pixels
// copied and the rest from a row kernel. Under the source's continuation
// flags the window may reach two lines beyond the picture, which the host
// then guarantees to exist. The two chroma planes of a "YUGp" image are
// smoothed with a 5 x 5 box mean when denoising is requested, copied
// otherwise; chroma is never sharpened.
#include <cstring>

#include "image/image.h"
#include "sharpness_denoise/sharpness_denoise.h"

namespace tavrix {
namespace {

// Rows are handed over as byte addresses: lines of odd pitch are legal and
// the kernels load them unaligned.
void copy_plane_line(const plane_lines& p, int y) {
  std::memcpy(line_at(p.dst, y, p.dst_pitch), line_at(p.src, y, p.src_pitch),
              size_t(p.width) * 2);
}

// Pixels 0, 1, width - 2 and width - 1 of line y, which no window covers.
void copy_line_ends(const plane_lines& p, int y) {
  uint8_t* d = line_at(p.dst, y, p.dst_pitch);
  const uint8_t* s = line_at(p.src, y, p.src_pitch);
  const size_t tail = size_t(p.width - 2) * 2;
  std::memcpy(d, s, 4);
  std::memcpy(d + tail, s + tail, 4);
}

// row(dst line, src line) writes pixels 2 .. width - 3 of one line,
// pair(dst line, src line) those of that line and the next. Lines go two
// at a time, an odd last one alone: the results do not depend on it.
template <typename Row, typename Pair>
void filter_plane_lines(const plane_lines& p, Row&& row, Pair&& pair) {
  const bool above = (p.src_flags & image_flag_continues_above) != 0;
  const bool below = (p.src_flags & image_flag_continues_below) != 0;
  const int last = below ? p.height : p.height - 2;
  int y = 0;
  if (!above) {
    copy_plane_line(p, 0);
    copy_plane_line(p, 1);
    y = 2;
  }
  for (; y + 1 < last; y += 2) {
    copy_line_ends(p, y);
    copy_line_ends(p, y + 1);
    pair(line_at(p.dst, y, p.dst_pitch), line_at(p.src, y, p.src_pitch));
  }
  if (y < last) {
    copy_line_ends(p, y);
    row(line_at(p.dst, y, p.dst_pitch), line_at(p.src, y, p.src_pitch));
  }
  if (!below) {
    copy_plane_line(p, p.height - 2);
    copy_plane_line(p, p.height - 1);
  }
}

}  // namespace

void copy_plane(const plane_lines& p) {
  for (int y = 0; y < p.height; ++y) copy_plane_line(p, y);
}

void filter_plane(const sharpness_denoise_plan& plan, const plane_lines& p) {
  const sharpness_denoise_rows& rows = plan.luma;
  const sharpen_denoise_coeffs* c = &plan.coeffs;
  const auto one = [&](uint8_t* d, const uint8_t* s) {
    rows.one(reinterpret_cast<uint16_t*>(d), reinterpret_cast<const uint16_t*>(s), p.width,
             p.src_pitch, c);
  };
  if (rows.pair == nullptr) {
    filter_plane_lines(p, one, [&](uint8_t* d, const uint8_t* s) {
      one(d, s);
      one(line_at(d, 1, p.dst_pitch), line_at(s, 1, p.src_pitch));
    });
    return;
  }
  filter_plane_lines(p, one, [&](uint8_t* d, const uint8_t* s) {
    rows.pair(reinterpret_cast<uint16_t*>(d), p.dst_pitch, reinterpret_cast<const uint16_t*>(s),
              p.width, p.src_pitch, c);
  });
}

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

// The plan's size is the source's: every plane of a call has the size of
// the luma plane, and no line of a plane is read beyond the source's width.
void copy_chroma_planes(const sharpness_denoise_plan& plan, const image_buffer* dst,
                        const image_buffer* src) {
  if (plan.width <= 0) return;
  const size_t bytes = size_t(plan.width) * 2;
  const uint8_t* const su = plane_at(*src, 1);
  const uint8_t* const sv = plane_at(*src, 2);
  uint8_t* const du = plane_at(*dst, 1);
  uint8_t* const dv = plane_at(*dst, 2);
  for (int r = 0; r < plan.height; ++r) {
    std::memcpy(line_at(du, r, dst->pitch), line_at(su, r, src->pitch), bytes);
    std::memcpy(line_at(dv, r, dst->pitch), line_at(sv, r, src->pitch), bytes);
  }
}

void smooth_chroma_planes(const sharpness_denoise_plan& plan, const image_buffer* dst,
                          const image_buffer* src) {
  // Below this size the planes are copied; it also keeps the box mean well
  // inside the widths it handles.
  if (plan.width < chroma_box_min_width || plan.height < chroma_box_min_height) {
    copy_chroma_planes(plan, dst, src);
    return;
  }
  const box_mean_rows& rows = plan.chroma;
  for (int k = 1; k <= 2; ++k) {
    const image_buffer d = plane_view(*dst, k), s = plane_view(*src, k);
    const plane_lines p{d.data, d.pitch, s.data, s.pitch, plan.width, plan.height, s.flags};
    filter_plane_lines(
        p,
        [&](uint8_t* dl, const uint8_t* sl) {
          rows.one(reinterpret_cast<uint16_t*>(dl), reinterpret_cast<const uint16_t*>(sl),
                   p.src_pitch, p.width);
        },
        [&](uint8_t* dl, const uint8_t* sl) {
          rows.pair(reinterpret_cast<uint16_t*>(dl), p.dst_pitch,
                    reinterpret_cast<const uint16_t*>(sl), p.src_pitch, p.width);
        });
  }
}

}  // namespace tavrix
