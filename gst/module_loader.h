// SPDX-License-Identifier: MIT
// The module as the plugin's elements see it: loaded once per process by
// path with dlopen, the one export looked up, the processor checked once,
// then each family's getter asked for the filter of a stream.
#pragma once

#include <cstdint>
#include <string>

#include "tavrix/img_filter.h"

namespace tavrix::gst {

struct loaded_module {
  void* (*lookup)(const char* family) = nullptr;
  int32_t cpu_features = 0;  // TAVRIX_CPU_FEATURE_AVX2 when the processor has AVX2 and FMA
  std::string path;
};

// The module, loaded at the first call; null when it cannot be loaded or
// the processor lacks what it needs, with the reason in *why. The path is
// TAVRIX_IMG_FILTER_MODULE when that is set, else the AVX2 module
// tavrix_img_filter_dll_avx2 (on a processor with AVX2 and FMA) or the
// portable module tavrix_img_filter, first one folder above the plugin
// (build/ beside build/gst/, LIBDIR beside LIBDIR/gstreamer-1.0/), then in
// the build tree and the installed LIBDIR.
const loaded_module* load_module(std::string* why);

// A filter for the destination/source pair from the family's getter, or
// null with the reason in *why.
void* two_image_filter(const char* family, const image_type& dst, const image_type& src,
                       std::string* why);
void* in_place_filter(const char* family, const image_type& image, std::string* why);

// "RGB4", "YU8p": a format code as text.
std::string code_text(uint32_t fourcc);

}  // namespace tavrix::gst
