// SPDX-License-Identifier: MIT
#include "video_records.h"

#include <cstring>
#include <algorithm>
#include <limits>

namespace tavrix::gst {
namespace {

int line_bytes_of(const GstVideoFrame& frame, int plane) {
  return GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane) * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, plane);
}

}  // namespace

image_buffer packed_record(const GstVideoFrame& frame, uint32_t fourcc) {
  image_buffer b{};
  b.fourcc = fourcc;
  b.width = GST_VIDEO_FRAME_WIDTH(&frame);
  b.height = GST_VIDEO_FRAME_HEIGHT(&frame);
  b.pitch = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  b.data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  return b;
}

bool planar_record(const GstVideoFrame& frame, uint32_t fourcc, image_buffer* record) {
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  if (GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1) != stride ||
      GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2) != stride)
    return false;
  const auto* p0 = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const auto* p1 = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1));
  const auto* p2 = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2));
  const ptrdiff_t offset = p1 - p0;
  if (p2 - p1 != offset || offset > std::numeric_limits<int32_t>::max() ||
      offset < std::numeric_limits<int32_t>::min())
    return false;
  *record = packed_record(frame, fourcc);
  record->plane_offset = int32_t(offset);
  return true;
}

image_buffer staging_record(const GstVideoFrame& frame, uint32_t fourcc,
                            std::vector<uint8_t>& staging) {
  const int pitch = line_bytes_of(frame, 0);
  const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
  const size_t plane = size_t(pitch) * size_t(height);
  staging.resize(plane * GST_VIDEO_FRAME_N_PLANES(&frame));
  image_buffer b{};
  b.fourcc = fourcc;
  b.width = GST_VIDEO_FRAME_WIDTH(&frame);
  b.height = height;
  b.pitch = pitch;
  b.data = staging.data();
  b.plane_offset = int32_t(plane);
  return b;
}

void copy_frame_to_staging(const GstVideoFrame& frame, const image_buffer& staged) {
  for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
    const auto* src = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
    for (int y = 0; y < staged.height; ++y)
      std::memcpy(staged.data + size_t(p) * size_t(staged.plane_offset) + size_t(y) * staged.pitch,
                  src + ptrdiff_t(y) * stride, size_t(staged.pitch));
  }
}

void copy_staging_to_frame(const image_buffer& staged, GstVideoFrame& frame) {
  for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
    auto* dst = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
    for (int y = 0; y < staged.height; ++y)
      std::memcpy(dst + ptrdiff_t(y) * stride,
                  staged.data + size_t(p) * size_t(staged.plane_offset) + size_t(y) * staged.pitch,
                  size_t(staged.pitch));
  }
}

image_buffer strip_of(const image_buffer& whole, int first, int end, uint32_t flags) {
  image_buffer s = whole;
  s.data = whole.data + ptrdiff_t(first) * whole.pitch;
  s.height = end - first;
  s.flags = flags;
  return s;
}

}  // namespace tavrix::gst

namespace tavrix::gst {

bool offer_video_pool(GstQuery* query) {
  GstCaps* caps = nullptr;
  gst_query_parse_allocation(query, &caps, nullptr);
  GstVideoInfo info;
  if (!caps || !gst_video_info_from_caps(&info, caps)) return false;
  const bool meta = gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  GstBufferPool* pool = nullptr;
  guint size = guint(GST_VIDEO_INFO_SIZE(&info)), min = 2, max = 0;
  const bool offered = gst_query_get_n_allocation_pools(query) > 0;
  if (offered) gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
  const bool ours = !pool;
  if (ours) pool = gst_video_buffer_pool_new();
  size = std::max(size, guint(GST_VIDEO_INFO_SIZE(&info)));
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, caps, size, min, max);
  if (ours && gst_query_get_n_allocation_params(query) == 0) {
    // Frames on 64-byte boundaries (the strides are multiples of 32 at
    // common widths), so that the filters may store whole lines with
    // streaming stores instead of reading them in first. The base class
    // configures the pool's allocator from the query's parameters.
    GstAllocationParams params;
    gst_allocation_params_init(&params);
    params.align = 63;
    gst_query_add_allocation_param(query, nullptr, &params);
  }
  if (meta) gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
  gst_buffer_pool_set_config(pool, config);
  if (offered)
    gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
  else
    gst_query_add_allocation_pool(query, pool, size, min, max);
  gst_object_unref(pool);
  return true;
}

}  // namespace tavrix::gst
