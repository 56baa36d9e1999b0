// SPDX-License-Identifier: MIT
// The gradient demosaic's tile loop: for each tile of columns, the source
// lines from gradient_reach above the picture to gradient_reach below it
// pass through the stages, each stage gradient_reach or fewer lines behind
// the load, and every picture line is written once, top to bottom.
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "gradient_demosaic/gradient_demosaic.h"
#include "image/image.h"

namespace tavrix {
namespace {

// Eight ring lines per stage. A ring line holds tile columns -margin ..
// tile + margin - 1 behind a zeroed pad on each side, which rows may read
// and never write.
struct rings {
  float x[gradient_ring_lines][gradient_line_floats];
  float eh[gradient_ring_lines][gradient_line_floats];
  float ev[gradient_ring_lines][gradient_line_floats];
  float hs[gradient_ring_lines][gradient_line_floats];
  float vs[gradient_ring_lines][gradient_line_floats];
  float g[gradient_ring_lines][gradient_line_floats];
  float a[gradient_ring_lines][gradient_line_floats];
  float d[gradient_ring_lines][gradient_line_floats];
  // The output of one tile line of a streaming call, planes
  // gradient_staging_plane bytes apart.
  alignas(32) uint8_t staging[gradient_staging_bytes];
};

// n bytes from the staging line to dst: the whole 64-byte lines of the
// destination streamed, the partial lines at either end (the seams of an
// unaligned destination or of the last tile, which overlaps the one
// before it) stored through the cache. A tile line is a few cache lines a
// page apart from the next one, so ordinary stores wait for each line to
// be read before it is written; streamed whole lines are never read.
// SSE2 stores: whole lines fill the write-combining buffers as well as
// wider ones, and this is baseline code.
void stream_span(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__x86_64__)
  const size_t head = (64 - (reinterpret_cast<uintptr_t>(dst) & 63u)) & 63u;
  if (head >= n) {
    std::memcpy(dst, src, n);
    return;
  }
  std::memcpy(dst, src, head);
  const size_t end = head + ((n - head) & ~size_t(63));
  for (size_t i = head; i < end; i += 64)
    for (size_t k = 0; k < 64; k += 16)
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + k),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + k)));
  std::memcpy(dst + end, src + end, n - end);
#else
  std::memcpy(dst, src, n);  // only the x86-64 rows stream
#endif
}

// The ring line of picture line y (negative below the top), at the stage's
// first column (tile column -margin).
template <size_t N>
float* at(float (&ring)[gradient_ring_lines][N], int y) {
  return ring[unsigned(y) & (gradient_ring_lines - 1)] + gradient_pad;
}

// The source line read for picture line y: itself inside the picture or
// under the continuation flag, else its mirror about the edge line.
int source_line(const gradient_demosaic_line& f, int y) {
  if (y < 0 && (f.src_flags & image_flag_continues_above) == 0) return -y;
  if (y >= f.height && (f.src_flags & image_flag_continues_below) == 0)
    return 2 * (f.height - 1) - y;
  return y;
}

// Source lines are fetched this many lines ahead of the load row. A tile
// reads a few cache lines of each source line, a page or more apart, which
// the processor's own prefetchers do not follow.
constexpr int prefetch_lines = 8;

// The source bytes of picture line y's tile span, when y is a line of the
// picture (the lines beyond it are near the ones just read).
void prefetch_source(const gradient_demosaic_line& f, int y, int lo, int hi, int bytes_per_sample) {
  if (y < 0 || y >= f.height) return;
  const uint8_t* first = line_at(f.src_data, y, f.src_pitch) + lo * bytes_per_sample;
  const int n = (hi - lo) * bytes_per_sample;
  for (int i = 0; i < n; i += 64) __builtin_prefetch(first + i);
  __builtin_prefetch(first + n - 1);  // the span's last cache line
}

// Tile columns -margin .. span + margin - 1 of line y (tile at x0): the
// picture's columns converted by the load row, the ones outside the
// picture mirrored about its first and last column.
void load_line(const gradient_demosaic_plan& plan, const gradient_demosaic_line& f, int x0,
               int span, int y, float* x) {
  const int lo = x0 - gradient_margin < 0 ? 0 : x0 - gradient_margin;
  const int end = x0 + span + gradient_margin;
  const int hi = end > f.width ? f.width : end;
  const uint8_t* line = line_at(f.src_data, source_line(f, y), f.src_pitch);
  float* out = x + (lo - (x0 - gradient_margin));
  prefetch_source(f, y + prefetch_lines, lo, hi, plan.load16 != nullptr ? 2 : 1);
  if (plan.load16 != nullptr)
    plan.load16(out, reinterpret_cast<const uint16_t*>(line) + lo, hi - lo, &plan.scale);
  else
    plan.load8(out, line + lo, hi - lo, &plan.scale);
  // x[c - left] is picture column c.
  const int left = x0 - gradient_margin;
  for (int c = left; c < 0; ++c) x[c - left] = x[-c - left];
  for (int c = f.width; c < end; ++c) x[c - left] = x[2 * (f.width - 1) - c - left];
}

void run_tile(const gradient_demosaic_plan& plan, const gradient_demosaic_line& f, int x0,
              int span, rings& r) {
  const int n = span + 2 * gradient_margin;
  for (int y = -gradient_reach; y < f.height + gradient_reach; ++y) {
    load_line(plan, f, x0, span, y, at(r.x, y));
    const int b = y - 2;  // colour differences
    if (b >= -gradient_reach + 2) {
      const float* x[5] = {at(r.x, b - 2), at(r.x, b - 1), at(r.x, b), at(r.x, b + 1),
                           at(r.x, b + 2)};
      plan.differences(at(r.eh, b), at(r.ev, b), x, n, &plan.pattern[b & 1]);
    }
    const int s = y - 3;  // gradient sums
    if (s >= -gradient_reach + 3)
      plan.sums(at(r.hs, s), at(r.vs, s), at(r.eh, s), at(r.ev, s - 1), at(r.ev, s + 1), n);
    const int gl = y - 5;  // green
    if (gl >= -gradient_reach + 5) {
      const gradient_green_lines in{at(r.x, gl),
                                    at(r.eh, gl),
                                    {at(r.ev, gl - 1), at(r.ev, gl), at(r.ev, gl + 1)},
                                    {at(r.hs, gl - 1), at(r.hs, gl), at(r.hs, gl + 1)},
                                    {at(r.vs, gl - 2), at(r.vs, gl - 1), at(r.vs, gl),
                                     at(r.vs, gl + 1), at(r.vs, gl + 2)}};
      plan.green(at(r.g, gl), at(r.a, gl), &in, n, &plan.pattern[gl & 1]);
    }
    const int dl = y - 6;  // diagonal means
    if (dl >= -gradient_reach + 6)
      plan.diagonal(at(r.d, dl), at(r.a, dl - 1), at(r.a, dl + 1), at(r.g, dl - 1),
                    at(r.g, dl + 1), n);
    const int e = y - gradient_reach;  // output
    if (e >= 0) {
      const gradient_output_lines in{at(r.x, e) + gradient_margin,
                                     {at(r.g, e - 1) + gradient_margin, at(r.g, e) + gradient_margin,
                                      at(r.g, e + 1) + gradient_margin},
                                     {at(r.a, e - 1) + gradient_margin, at(r.a, e) + gradient_margin,
                                      at(r.a, e + 1) + gradient_margin},
                                     {at(r.d, e - 1) + gradient_margin, at(r.d, e) + gradient_margin,
                                      at(r.d, e + 1) + gradient_margin}};
      uint8_t* line = line_at(f.dst_data, f.dst_first + f.dst_step * e, f.dst_pitch);
      if (plan.stores == line_stores::streaming) {
        const gradient_target t{r.staging, gradient_staging_plane, 0};
        plan.output(&t, &in, span, &plan.pattern[e & 1], &plan.coeffs);
        const size_t bytes = size_t(span) * size_t(plan.bytes_per_pixel);
        const size_t first = size_t(x0) * size_t(plan.bytes_per_pixel);
        for (int k = 0; k < plan.planes; ++k)
          stream_span(line + offset32(k, f.dst_plane_offset) + first,
                      r.staging + k * gradient_staging_plane, bytes);
      } else {
        const gradient_target t{line, f.dst_plane_offset, x0};
        plan.output(&t, &in, span, &plan.pattern[e & 1], &plan.coeffs);
      }
    }
  }
}

}  // namespace

void gradient_demosaic_lines(const gradient_demosaic_plan& plan,
                             const gradient_demosaic_line& frame) {
  // Zeroed once: the pads are read as neighbours of the outermost columns
  // and must hold numbers (their results never reach a picture column).
  alignas(32) rings r;
  std::memset(&r, 0, sizeof r);
  const int span = frame.width < gradient_tile_width ? frame.width : gradient_tile_width;
  for (int x0 = 0;; x0 += span) {
    // The last tile ends at the last column, overlapping the one before.
    const int start = x0 + span > frame.width ? frame.width - span : x0;
    run_tile(plan, frame, start, span, r);
    if (start + span >= frame.width) break;
  }
}

}  // namespace tavrix
