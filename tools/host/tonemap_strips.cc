// SPDX-License-Identifier: MIT
#include "host/tonemap_strips.h"

#include <cstring>

namespace tavrix::tool {

tonemap_strips::tonemap_strips(host_image& image, tonemapping_fn filter,
                               const tonemapping_params& params, int threads)
    : image_(image), filter_(filter), params_(params) {
  const bool mosaic = image.fourcc() != code("Y16 ");
  strips_ = plan_strips(image.height(), threads, mosaic ? 2 : 1, TAVRIX_TONEMAPPING_MIN_HEIGHT);
  for (size_t i = 0; i < strips_.size(); ++i) {
    states_.push_back(std::make_unique<tonemapping_state>());
    tavrix_tonemapping_state_init(states_.back().get());  // the first call builds the curve
    scratch_.emplace_back(size_t(256) * size_t(image.width()));
  }
  if (mosaic)
    for (size_t i = 0; i + 1 < strips_.size(); ++i)
      windows_.emplace_back(image.fourcc(), image.width(), 3);
}

void tonemap_strips::before_strips() {
  for (size_t i = 0; i < windows_.size(); ++i)
    for (int k = 0; k < 3; ++k)
      std::memcpy(windows_[i].line(k), image_.line(strips_[i].end - 2 + k), size_t(image_.line_bytes()));
}

void tonemap_strips::run_strip(int i) {
  const strip s = strips_[size_t(i)];
  tonemapping_state* state = states_[size_t(i)].get();
  std::vector<uint8_t>& work = scratch_[size_t(i)];
  image_buffer body = image_.strip(s.first, s.end, 0);
  filter_(&body, &params_, state, work.data(), work.size());
  if (size_t(i) < windows_.size()) {
    host_image& w = windows_[size_t(i)];
    image_buffer window = w.record(0);
    filter_(&window, &params_, state, work.data(), work.size());
    std::memcpy(image_.line(s.end - 1), w.line(1), size_t(image_.line_bytes()));
  }
}

}  // namespace tavrix::tool
