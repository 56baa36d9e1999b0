// SPDX-License-Identifier: MIT
#include "module_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace tavrix::gst {
namespace {

constexpr const char* avx2_module_file = "tavrix_img_filter_dll_avx2.so";
// The portable module, for processors without AVX2 and FMA.
constexpr const char* portable_module_file = "tavrix_img_filter.so";

// The folder of the file that holds this function: the plugin.
std::string plugin_folder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&plugin_folder), &info) || !info.dli_fname) return ".";
  const std::string file = info.dli_fname;
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

bool processor_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool is_avx2_module(const std::string& path) {
  return path.find("_avx2") != std::string::npos;
}

// The AVX2 module where the processor runs it, else the portable one; each
// one folder above the plugin, in the build tree and installed.
std::vector<std::string> candidate_paths(bool avx2) {
  if (const char* chosen = std::getenv("TAVRIX_IMG_FILTER_MODULE"); chosen && *chosen)
    return {chosen};
  std::vector<std::string> paths;
  for (const char* file : {avx2_module_file, portable_module_file}) {
    if (file == avx2_module_file && !avx2) continue;
    for (const std::string& folder :
         {plugin_folder() + "/..", std::string(TAVRIX_GST_BUILD_DIR),
          std::string(TAVRIX_GST_INSTALLED_LIBDIR)})
      paths.push_back(folder + "/" + file);
  }
  return paths;
}

struct load_result {
  loaded_module module;
  bool ok = false;
  std::string why;
};

load_result load_once() {
  load_result r;
  const bool avx2 = processor_has_avx2();
  std::string tried;
  for (const std::string& p : candidate_paths(avx2)) {
    if (access(p.c_str(), R_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + p;
      continue;
    }
    // A bare name would make dlopen search the library path.
    const std::string file = p.find('/') == std::string::npos ? "./" + p : p;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = dlerror();
      r.why = "cannot load the tavrix module " + p + ": " + (e ? e : "unknown reason");
      return r;
    }
    r.module.lookup = reinterpret_cast<void* (*)(const char*)>(
        dlsym(handle, "tavrix_img_filter_get_function_address"));
    if (!r.module.lookup) {
      r.why = p + " has no tavrix_img_filter_get_function_address";
      dlclose(handle);
      return r;
    }
    char* resolved = realpath(p.c_str(), nullptr);
    r.module.path = resolved ? resolved : p;
    std::free(resolved);
    if (!avx2 && is_avx2_module(r.module.path)) {
      r.why = "this processor lacks AVX2 or FMA, which the tavrix module " + r.module.path +
              " needs";
      return r;
    }
    r.module.cpu_features = avx2 ? TAVRIX_CPU_FEATURE_AVX2 : 0;
    r.ok = true;
    return r;
  }
  r.why = std::string("cannot find the tavrix module (looked for ") + tried +
          "; TAVRIX_IMG_FILTER_MODULE names another)";
  return r;
}

const load_result& loaded() {
  static const load_result r = load_once();  // thread-safe, once per process
  return r;
}

void* family_getter(const char* family, std::string* why) {
  const load_result& r = loaded();
  if (!r.ok) {
    *why = r.why;
    return nullptr;
  }
  void* getter = r.module.lookup(family);
  if (!getter) *why = "the tavrix module " + r.module.path + " has no \"" + family + "\"";
  return getter;
}

std::string size_text(const image_type& t) {
  return std::to_string(t.width) + "x" + std::to_string(t.height);
}

}  // namespace

const loaded_module* load_module(std::string* why) {
  const load_result& r = loaded();
  if (!r.ok) *why = r.why;
  return r.ok ? &r.module : nullptr;
}

std::string code_text(uint32_t fourcc) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += char((fourcc >> (8 * i)) & 0xFF);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void* two_image_filter(const char* family, const image_type& dst, const image_type& src,
                       std::string* why) {
  auto getter = reinterpret_cast<filter_getter>(family_getter(family, why));
  if (!getter) return nullptr;
  void* f = getter(&dst, &src, loaded().module.cpu_features);
  if (!f)
    *why = std::string("the module's \"") + family + "\" does not convert " + code_text(src.fourcc) +
           " " + size_text(src) + " to " + code_text(dst.fourcc) +
           " (a format pair it lacks, or a size below its minimum or odd)";
  return f;
}

void* in_place_filter(const char* family, const image_type& image, std::string* why) {
  auto getter = reinterpret_cast<in_place_filter_getter>(family_getter(family, why));
  if (!getter) return nullptr;
  void* f = getter(&image, loaded().module.cpu_features);
  if (!f)
    *why = std::string("the module's \"") + family + "\" does not convert " +
           code_text(image.fourcc) + " " + size_text(image) + " (a size below its minimum)";
  return f;
}

}  // namespace tavrix::gst
