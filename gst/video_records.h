// SPDX-License-Identifier: MIT
// Module image records over GStreamer's mapped video frames, with their
// strides and plane offsets from the video meta, and staging copies for
// the layouts a record cannot describe.
#pragma once

#include <gst/video/video.h>

#include <cstdint>
#include <vector>

#include "tavrix/img_filter.h"

namespace tavrix::gst {

// Plane 0 of a packed or grey frame as a record of `fourcc`.
image_buffer packed_record(const GstVideoFrame& frame, uint32_t fourcc);

// The three planes of a planar frame as one record, when they share one
// stride and lie evenly spaced (plane_offset apart, within 32 bits), as
// GStreamer's own layout of Y444 has them; false otherwise.
bool planar_record(const GstVideoFrame& frame, uint32_t fourcc, image_buffer* record);

// Planes laid out one after another without padding in `staging`, for a
// frame whose layout no record describes.
image_buffer staging_record(const GstVideoFrame& frame, uint32_t fourcc,
                            std::vector<uint8_t>& staging);
void copy_frame_to_staging(const GstVideoFrame& frame, const image_buffer& staged);
void copy_staging_to_frame(const image_buffer& staged, GstVideoFrame& frame);

// Lines first .. end - 1 of a record: the same record moved down, `flags`
// in place of its own.
image_buffer strip_of(const image_buffer& whole, int first, int end, uint32_t flags);

}  // namespace tavrix::gst

namespace tavrix::gst {

// When downstream offers no buffer pool, a video pool of `caps` (with the
// video meta when downstream reads it) for the allocation query, so that
// output frames are reused rather than allocated and faulted in afresh
// for every frame. Returns false when the caps are not video.
bool offer_video_pool(GstQuery* query);

}  // namespace tavrix::gst
