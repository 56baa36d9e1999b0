// SPDX-License-Identifier: MIT
// In-place tone mapping of a frame by concurrent strips whose result equals
// one call on the whole frame.
//
// Tone mapping rewrites the image in place, and on a mosaic each line's
// adaptation level reads the line below it (the last line reads a copy of
// the line above). A strip converted on its own would give its last line
// the wrong partner, and its true partner, the next strip's first line, is
// being rewritten concurrently. So every strip but the last is converted in
// place as it is and its last line is then redone from a three-line window
// (its line above, itself and the next strip's first line) copied from the
// input before any strip starts; the window's own last line is discarded.
// Monochrome tone mapping is a point mapping: strips need nothing more.
// The recipe itself is libtavrix_camera's (tavrix/camera.h), which the
// Python package runs too.
// Each strip has its own state record and scratch buffer, since calls that
// share a state must not overlap; the states are kept across runs.
#ifndef TAVRIX_TOOLS_TONEMAP_STRIPS_H
#define TAVRIX_TOOLS_TONEMAP_STRIPS_H

#include <memory>
#include <vector>

#include "host/host_image.h"
#include "host/strips.h"
#include "tavrix/img_filter.h"

namespace tavrix::tool {

class tonemap_strips {
 public:
  // `image` and `params` must outlive this.
  tonemap_strips(host_image& image, tonemapping_fn filter, const tonemapping_params& params,
                 int threads);

  const std::vector<strip>& strips() const { return strips_; }
  // Before the strips of a run, on one thread: copies the windows.
  void before_strips();
  // Strip i; strips run concurrently.
  void run_strip(int i);

 private:
  host_image& image_;
  tonemapping_fn filter_;
  const tonemapping_params& params_;
  std::vector<strip> strips_;
  std::vector<std::unique_ptr<tonemapping_state>> states_;
  std::vector<std::vector<uint8_t>> scratch_;
  std::vector<std::vector<uint16_t>> windows_;
};

}  // namespace tavrix::tool

#endif
