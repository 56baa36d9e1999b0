// SPDX-License-Identifier: MIT
// Side-by-side benchmarks: a tavrix filter and the call a host developer
// would make instead (OpenCV, libyuv or a plain loop), on the same frames,
// timed in the same iterations together with a memcpy of the filter's
// traffic. Both contenders see the same memory bandwidth, so the ratios
// survive a busy machine better than the absolute figures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/bench_support.h"
#include "tavrix/img_filter.h"

namespace tavrix::bench::peers {

// ---- one thread: the filter against its peer ----

struct duel {
  frame_call library;  // the tavrix filter on the prepared frames
  frame_call peer;     // the other library's nearest call on the same frames
  std::string error;   // not empty: the case is skipped with this message
  std::string label;   // shown next to the figures ("placeholder", ...)
  // In-place filters: restore each contender's input, untimed, right
  // before each of its calls (repeated tone mapping would otherwise
  // collapse the frame onto a few values and its lookups into one line).
  frame_call reset_library, reset_peer;
};
using duel_factory = std::function<duel(int width, int height)>;

// Registers "name/WxH" for both bench sizes. Each iteration times the
// filter, the peer and a memcpy of (read + written) / 2 bytes per pixel of
// the filter's traffic; the order of filter and peer alternates between
// iterations. Counters: Mpix/s and peer_Mpix/s; x_peer = peer time /
// filter time (above 1: the filter is faster); x_memcpy and peer_x_memcpy
// = time / memcpy time; ms and peer_ms per call. The reported time is that
// of the whole iteration, so that a slow peer (or a filter still a
// placeholder) cannot stretch a row beyond its minimum time.
void register_duel(const std::string& name, traffic t, duel_factory make);

// A case that cannot run, and why (a duel or a scaling).
template <typename Case>
Case skipped(std::string why) {
  Case c;
  c.error = std::move(why);
  return c;
}

// ---- strips on several threads ----

// Converts strip `index` of `count` as one filter call (or one peer call).
using strip_call = std::function<void(int index, int count)>;

struct scaling {
  strip_call library;
  // The peer, either on the same strips and threads (libyuv, the plain
  // loop: no threads of their own) or on the whole frame with
  // cv::setNumThreads(n).
  strip_call peer_strip;
  frame_call peer_frame;
  std::string error;
  std::string label;
  // As in duel, per strip: restores strip `index` of `count` and runs on
  // the thread that then converts it, as if an earlier stage of the host's
  // pipeline had produced the strip there.
  strip_call reset_library, reset_peer;
};
using scaling_factory = std::function<scaling(int width, int height)>;

inline constexpr int thread_counts[] = {1, 2, 4};

// Registers "name/threads:N/WxH" for N in thread_counts and both sizes.
// Each iteration times the filter on N strips on N threads, the filter as
// one call, the peer with N threads and with one, and a memcpy of the
// filter's traffic split over N threads and on one. Counters: Mpix/s (N
// threads), speedup (one-thread time / N-thread time), peer_Mpix/s,
// peer_speedup, memcpy_speedup, x_peer (peer time / filter time, both on
// N threads); ms per N-thread call. The reported time is the whole
// iteration's.
void register_scaling(const std::string& name, traffic t, scaling_factory make);

// ---- frames ----

// One image in 64-byte aligned memory: lines of width * bytes_per_sample
// bytes, planes one after the other. The record is top-down.
struct frame {
  frame(uint32_t fourcc, int width, int height, int bytes_per_sample, int planes = 1);
  aligned_buffer memory;
  image_buffer record{};
  int planes;
  uint8_t* line(int y, int plane = 0) const;
  size_t plane_bytes() const;
};
using frame_ptr = std::shared_ptr<frame>;
frame_ptr make_frame(const char* fourcc, int width, int height, int bytes_per_sample,
                     int planes = 1);
uint32_t fourcc_of(const char* code);

// Lines [begin, end) of a picture.
struct line_range {
  int begin, end;
};
// Strip `index` of `count`, starting on an even line so that every strip
// keeps the picture's Bayer phase.
line_range strip_lines(int height, int index, int count);
// The strip as a record of the same picture: a source strip reads the lines
// of its neighbours through the continuation flags.
image_buffer source_strip(const image_buffer& whole, line_range r);
// The strip as an image of its own (no continuation): for destinations and
// for filters that take no neighbour lines.
image_buffer sub_image(const image_buffer& whole, line_range r);

// ---- the library through its public lookup ----

// The filter that the family's getter hands out for this pair, or null.
void* library_filter(const char* family, const image_buffer& dst, const image_buffer& src);
void* library_in_place_filter(const char* family, const image_buffer& image);

// Runs `call` on `out` pre-filled with a canary: false when the call left
// every byte untouched (the family's filter is still a placeholder).
bool writes_output(const frame_call& call, const frame& out);

// Empty when strips 0..3 of 4, converted one after the other, equal one
// call on the whole frame in every byte of `out`, or when the call writes
// nothing; else what differs. Before each pass `reset(fill)` restores the
// inputs (in-place filters); without it `out` is filled with `fill`.
std::string check_strips(const strip_call& call, const frame& out,
                         const std::function<void(uint8_t fill)>& reset = {});

}  // namespace tavrix::bench::peers
