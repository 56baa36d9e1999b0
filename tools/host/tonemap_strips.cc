// SPDX-License-Identifier: MIT
#include "host/tonemap_strips.h"

#include <cstring>

#include "tavrix/camera.h"

extern "C" {

// Tone maps one frame in place as separate strips. The plan fixes the line ranges, for which the
// constructor sets up states, scratch buffers and, on a mosaic, windows. In each run,
// before_strips must finish before any run_strip starts, because the strips overwrite both the
// lines the windows are copied from and the windows themselves. A strip call converts its body
// first, then replaces its last line from its window.
int32_t tavrix_camera_tonemap_plan(uint32_t fourcc, int32_t height, int32_t wanted,
                                   int32_t* bounds) {
  const bool mosaic = fourcc != TAVRIX_FOURCC('Y', '1', '6', ' ');
  const std::vector<tavrix::tool::strip> strips = tavrix::tool::plan_strips(
      height, wanted < 1 ? 1 : wanted, mosaic ? 2 : 1, TAVRIX_TONEMAPPING_MIN_HEIGHT);
  for (size_t i = 0; i < strips.size(); ++i) {
    bounds[2 * i] = strips[i].first;
    bounds[2 * i + 1] = strips[i].end;
  }
  return int32_t(strips.size());
}

void tavrix_camera_tonemap_save_window(const image_buffer* image, int32_t end, uint16_t* window) {
  const size_t line = size_t(image->width) * 2;
  // Reads lines end - 2 to end, so end must be at least 2 and below the image height. The copies
  // are packed at two bytes per pixel, whatever the image's pitch.
  for (int k = 0; k < 3; ++k)
    std::memcpy(reinterpret_cast<uint8_t*>(window) + size_t(k) * line,
                image->data + int32_t(end - 2 + k) * image->pitch, line);
}

void tavrix_camera_tonemap_strip(const image_buffer* image, int32_t first, int32_t end,
                                 uint16_t* window, tonemapping_fn filter,
                                 const tonemapping_params* params, tonemapping_state* state,
                                 uint8_t* scratch, uint64_t scratch_size) {
  image_buffer body = *image;
  body.data = image->data + first * image->pitch;
  body.height = end - first;
  filter(&body, params, state, scratch, scratch_size);
  if (!window) return;
  // The window's middle line is the strip's last line with its true
  // partner below it; the window's own last line is discarded.
  image_buffer w = *image;
  w.data = reinterpret_cast<uint8_t*>(window);
  w.pitch = image->width * 2;
  w.height = 3;
  filter(&w, params, state, scratch, scratch_size);
  std::memcpy(image->data + (end - 1) * image->pitch, reinterpret_cast<uint8_t*>(window) + w.pitch,
              size_t(w.pitch));
}

}  // extern "C"

namespace tavrix::tool {

tonemap_strips::tonemap_strips(host_image& image, tonemapping_fn filter,
                               const tonemapping_params& params, int threads)
    : image_(image), filter_(filter), params_(params) {
  const bool mosaic = image.fourcc() != code("Y16 ");
  // The plan returns at most max(1, threads) strips, so two bounds for each suffice.
  std::vector<int32_t> bounds(2 * size_t(threads < 1 ? 1 : threads));
  const int n = tavrix_camera_tonemap_plan(image.fourcc(), image.height(), threads, bounds.data());
  for (int i = 0; i < n; ++i) {
    strips_.push_back({bounds[2 * size_t(i)], bounds[2 * size_t(i) + 1]});
    states_.push_back(std::make_unique<tonemapping_state>());
    tavrix_tonemapping_state_init(states_.back().get());  // the first call builds the curve
    scratch_.emplace_back(size_t(256) * size_t(image.width()));
  }
  if (mosaic)
    for (size_t i = 0; i + 1 < strips_.size(); ++i)
      windows_.emplace_back(3 * size_t(image.width()));
}

void tonemap_strips::before_strips() {
  const image_buffer whole = image_.record(0);
  for (size_t i = 0; i < windows_.size(); ++i)
    tavrix_camera_tonemap_save_window(&whole, strips_[i].end, windows_[i].data());
}

void tonemap_strips::run_strip(int i) {
  const strip s = strips_[size_t(i)];
  std::vector<uint8_t>& work = scratch_[size_t(i)];
  const image_buffer whole = image_.record(0);
  // An index past the windows means the last strip or a Y16 frame; null then skips the second
  // filter call.
  tavrix_camera_tonemap_strip(&whole, s.first, s.end,
                              size_t(i) < windows_.size() ? windows_[size_t(i)].data() : nullptr,
                              filter_, &params_, states_[size_t(i)].get(), work.data(), work.size());
}

}  // namespace tavrix::tool
