// SPDX-License-Identifier: MIT
// The module as a host sees it: loaded by path with dlopen, one exported
// lookup, getters asked for each filter. Nothing of the library is linked.
#pragma once

#include <cstdint>
#include <string>

#include "tavrix/img_filter.h"

namespace tavrix::tool {

// One filter family: its name for the export and the words messages use.
struct family {
  const char* export_name;
  const char* label;
};

inline constexpr family matrix_family{TAVRIX_FAMILY_TRANSFORM_BY_MATRIX, "matrix transform"};
inline constexpr family edge_family{TAVRIX_FAMILY_TRANSFORM_BY_EDGE, "edge demosaic"};
inline constexpr family sharpness_family{TAVRIX_FAMILY_SHARPNESS_DENOISE, "sharpness and denoise"};
inline constexpr family tonemapping_family{TAVRIX_FAMILY_TONEMAPPING, "tone mapping"};
inline constexpr family yuv_family{TAVRIX_FAMILY_IMAGE_TRANSFORM, "YUV to RGB"};
inline constexpr family gradient_family{TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT, "gradient demosaic"};
inline constexpr family all_families[] = {matrix_family,      edge_family, sharpness_family,
                                          tonemapping_family, yuv_family,  gradient_family};

struct cpu_report {
  bool avx2 = false, fma = false;
  int32_t features = 0;  // 0x400 when both are there
};

// AVX2 and FMA as the processor and the operating system report them (the
// compiler's builtins check the OS's XSAVE support of the AVX state too).
cpu_report detect_cpu();

// The module built beside this program, else the installed one: the AVX2
// module where the processor has AVX2 and FMA, the portable module
// (tavrix_img_filter) where it has not or where only that one is there.
std::string default_module_path();

class module_host {
 public:
  // Throws tool_error when the file cannot be loaded or lacks the export.
  explicit module_host(const std::string& path);
  module_host(const module_host&) = delete;
  module_host& operator=(const module_host&) = delete;
  ~module_host();

  const std::string& path() const { return path_; }
  // The version string built into the module file, or "unknown".
  std::string version() const;
  // Whether it is the portable module, whose getters take no capability
  // bit (it picks its rows from the processor itself).
  bool portable() const;

  // The family's getter, or null when the export does not answer its name.
  void* getter(const family& f) const;

  // The filter for a destination/source pair; throws tool_error("the module
  // does not provide <family> for <src> to <dst>") when the getter says no.
  void* two_image_filter(const family& f, const image_type& dst, const image_type& src,
                         int32_t cpu_features) const;
  // The same for the in-place tone-mapping getter.
  void* in_place_filter(const family& f, const image_type& image, int32_t cpu_features) const;

 private:
  using lookup_fn = void* (*)(const char*);
  std::string path_;
  void* handle_ = nullptr;
  lookup_fn lookup_ = nullptr;
};

// "the module does not provide <family> for <src> to <dst>"
std::string refusal(const family& f, uint32_t src, uint32_t dst);

// Throws tool_error unless bit 0x400 is set: the AVX2 module's filters need
// AVX2 and FMA. The portable module needs nothing.
void require_avx2(const module_host& module, int32_t cpu_features, bool overridden);

}  // namespace tavrix::tool
