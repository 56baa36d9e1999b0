// SPDX-License-Identifier: MIT
// The module's one exported symbol.
#include <cstring>

#include "filter_module/getters.h"

namespace {

struct family_entry {
  const char* name;
  void* getter;
};

}  // namespace

extern "C" TAVRIX_EXPORT void* tavrix_img_filter_get_function_address(
    const char* name) {
  // A null name is refused rather than dereferenced.
  if (name == nullptr) return nullptr;
  const family_entry families[] = {
      {TAVRIX_FAMILY_TRANSFORM_BY_MATRIX,
       reinterpret_cast<void*>(&tavrix::get_transform_by_matrix_func)},
      {TAVRIX_FAMILY_TRANSFORM_BY_EDGE,
       reinterpret_cast<void*>(&tavrix::get_transform_by_edge_func)},
      {TAVRIX_FAMILY_SHARPNESS_DENOISE,
       reinterpret_cast<void*>(&tavrix::get_sharpness_denoise_func)},
      {TAVRIX_FAMILY_TONEMAPPING,
       reinterpret_cast<void*>(&tavrix::get_tonemapping_func)},
      {TAVRIX_FAMILY_IMAGE_TRANSFORM,
       reinterpret_cast<void*>(&tavrix::get_image_transform_func)},
      {TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT,
       reinterpret_cast<void*>(&tavrix::get_transform_by_gradient_func)},
  };
  for (const family_entry& f : families)
    if (std::strcmp(name, f.name) == 0) return f.getter;
  return nullptr;
}
