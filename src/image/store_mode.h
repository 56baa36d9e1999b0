// SPDX-License-Identifier: MIT
// Whether a call writes its destination with non-temporal (streaming)
// stores. Baseline code: the entry points decide once per call.
#pragma once

#include <cstdint>

namespace tavrix {

// Streaming stores bypass the cache. That pays only for a destination too
// large to stay in it: below this size the lines of ordinary stores are
// still cached when the host (or the next stage of its pipeline) reads
// them. Measured with "RGB4" frames of the edge demosaic and the YUV
// conversion on a 32 MiB last-level cache, a call followed by a read of its
// output: ordinary stores 1.3-1.6 x faster up to 2560 x 1440 x 4 bytes
// (14 MiB), the two even at 2880 x 1800 x 4 (20 MiB), streaming 1.2-1.3 x
// faster from 3264 x 2448 x 4 (32 MiB) on; the call alone is the same
// either way up to 8 MiB. The threshold is half that cache.
inline constexpr uint64_t streaming_min_bytes = uint64_t(16) << 20;

// The destination of `width` x `height` pixels of `bytes_per_pixel` bytes
// (the source's size, which governs every streaming family) is large
// enough for streaming stores. Negative sizes count as empty.
constexpr bool destination_streams(int32_t width, int32_t height, int bytes_per_pixel) {
  if (width <= 0 || height <= 0) return false;
  return uint64_t(width) * uint64_t(height) * uint64_t(bytes_per_pixel) >= streaming_min_bytes;
}

}  // namespace tavrix
