// SPDX-License-Identifier: MIT
// The one streaming policy of every family: whether a call writes its
// destination with non-temporal (streaming) stores, and the fence that
// ends them. Baseline code: plans decide once per call, and the filter
// that streamed fences once, after its last line.
#pragma once

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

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

// How a call stores its lines, decided once by its plan.
enum class line_stores : uint8_t { plain, streaming };

// Streaming rows need every line they write 32-byte aligned: the first
// line's address and the distance between lines both multiples of 32
// (|pitch| is a multiple of 32 exactly when pitch is, so no absolute value
// is formed), and the destination large enough to pay (destination_streams).
inline line_stores stores_for(const uint8_t* first_line, int32_t pitch, int32_t width,
                              int32_t height, int bytes_per_pixel) {
  const bool aligned =
      (reinterpret_cast<uintptr_t>(first_line) & 31u) == 0 && (uint32_t(pitch) & 31u) == 0;
  return aligned && destination_streams(width, height, bytes_per_pixel) ? line_stores::streaming
                                                                        : line_stores::plain;
}

// Run by the filter after its last line: streamed stores are weakly
// ordered, and the host may read the destination from another thread as
// soon as the call returns.
inline void finish_line_stores(line_stores stores) {
#if defined(__x86_64__)
  if (stores == line_stores::streaming) _mm_sfence();
#else
  (void)stores;  // only the x86-64 rows stream
#endif
}

}  // namespace tavrix
