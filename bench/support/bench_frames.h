// SPDX-License-Identifier: MIT
// Frame contents and parameters shared by the library's own benchmarks and
// the peer benchmarks, so both measure the same work.
#pragma once

#include <cstdint>

#include "tavrix/img_filter.h"

namespace tavrix::bench {

// A camera-like 16-bit frame (w × h samples, no padding): smooth light
// falloff and broad structures with sensor noise, and with `bayer` colour
// gains per mosaic site. Lookups into a tone curve stay near each other, as
// in real footage.
void fill_camera_scene16(uint8_t* p, int w, int h, bool bayer);

// A camera-like colour setting: a colour matrix and every adjustment away
// from neutral, so no path is a shortcut.
color_transform_params camera_color_params();

}  // namespace tavrix::bench
