// SPDX-License-Identifier: MIT
#include "host/module_host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "host/host_image.h"
#include "host/tool_error.h"

namespace tavrix::tool {
namespace {

// The AVX2 module, and the portable one that serves processors without
// AVX2 and FMA (with its 128-bit rows) and every other one (with its AVX2
// rows): the same bytes.
constexpr const char* avx2_module_file = "tavrix_img_filter_dll_avx2.so";
constexpr const char* portable_module_file = "tavrix_img_filter.so";

// The text each module keeps in its file before its version.
constexpr const char* avx2_module_mark = "tavrix_img_filter_dll_avx2 version ";
constexpr const char* portable_module_mark = "tavrix_img_filter version ";

std::string program_folder() {
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return ".";
  const std::string exe(buffer.data(), size_t(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string size_text(const image_type& t) {
  return std::to_string(t.width) + "x" + std::to_string(t.height);
}

// A refusal that disappears at an ordinary size is about the size.
std::string size_hint(const image_type& t, bool accepted_at_ordinary_size) {
  return accepted_at_ordinary_size ? " at " + size_text(t) + " (too small or an odd size)" : "";
}

}  // namespace

cpu_report detect_cpu() {
  cpu_report r;
  __builtin_cpu_init();
  r.avx2 = __builtin_cpu_supports("avx2");
  r.fma = __builtin_cpu_supports("fma");
  r.features = r.avx2 && r.fma ? TAVRIX_CPU_FEATURE_AVX2 : 0;
  return r;
}

namespace {

// The module file beside this program, else installed; empty when neither.
std::string find_module(const char* file) {
  const std::string folder = program_folder();
  const std::string beside = folder + "/" + file;
  const std::string installed_relative = folder + "/" TAVRIX_BIN_TO_LIB "/" + file;
  const std::string installed = std::string(TAVRIX_INSTALL_LIBDIR "/") + file;
  for (const std::string& p : {beside, installed_relative, installed})
    if (access(p.c_str(), R_OK) == 0) {
      char* resolved = realpath(p.c_str(), nullptr);
      const std::string tidy = resolved ? resolved : p;
      std::free(resolved);
      return tidy;
    }
  return "";
}

}  // namespace

// The AVX2 module where the processor has AVX2 and FMA, the portable one
// where it has not or where only the portable one is there.
std::string default_module_path() {
  const std::string avx2 = find_module(avx2_module_file);
  const std::string portable = find_module(portable_module_file);
  if (!avx2.empty() && (detect_cpu().features != 0 || portable.empty())) return avx2;
  if (!portable.empty()) return portable;
  // Loading fails with a message naming this path.
  return program_folder() + "/" + (detect_cpu().features ? avx2_module_file : portable_module_file);
}

module_host::module_host(const std::string& path) : path_(path) {
  // A bare file name would make dlopen search the library path; the user
  // means the file in the current folder.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  dlerror();
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    throw tool_error("cannot load module '" + path + "': " + (why ? why : "unknown reason"));
  }
  lookup_ = reinterpret_cast<lookup_fn>(dlsym(handle_, "tavrix_img_filter_get_function_address"));
  if (!lookup_) {
    dlclose(handle_);
    throw tool_error("cannot load module '" + path +
                     "': it has no tavrix_img_filter_get_function_address");
  }
}

module_host::~module_host() { dlclose(handle_); }

// The module keeps its version as a string in its read-only data, since it
// exports nothing but the lookup; the file is read here, as `strings` would.
std::string module_host::version() const {
  std::ifstream in(path_.find('/') == std::string::npos ? "./" + path_ : path_, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (const std::string mark : {avx2_module_mark, portable_module_mark}) {
    const size_t at = bytes.find(mark);
    if (at == std::string::npos) continue;
    const size_t end = bytes.find('\0', at);
    return bytes.substr(at + mark.size(), end == std::string::npos ? 0 : end - at - mark.size());
  }
  return "unknown";
}

bool module_host::portable() const {
  std::ifstream in(path_.find('/') == std::string::npos ? "./" + path_ : path_, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return bytes.find(portable_module_mark) != std::string::npos &&
         bytes.find(avx2_module_mark) == std::string::npos;
}

void* module_host::getter(const family& f) const { return lookup_(f.export_name); }

void* module_host::two_image_filter(const family& f, const image_type& dst, const image_type& src,
                                    int32_t cpu_features) const {
  const auto get = reinterpret_cast<filter_getter>(getter(f));
  if (!get)
    throw tool_error("the module '" + path_ + "' does not answer \"" + f.export_name + "\"");
  if (void* fn = get(&dst, &src, cpu_features)) return fn;
  const image_type ordinary_dst{dst.fourcc, 640, 480, 0}, ordinary_src{src.fourcc, 640, 480, 0};
  const bool ordinary = get(&ordinary_dst, &ordinary_src, cpu_features) != nullptr;
  throw tool_error(refusal(f, src.fourcc, dst.fourcc) + size_hint(src, ordinary));
}

void* module_host::in_place_filter(const family& f, const image_type& image,
                                   int32_t cpu_features) const {
  const auto get = reinterpret_cast<in_place_filter_getter>(getter(f));
  if (!get)
    throw tool_error("the module '" + path_ + "' does not answer \"" + f.export_name + "\"");
  if (void* fn = get(&image, cpu_features)) return fn;
  const image_type ordinary{image.fourcc, 640, 480, 0};
  throw tool_error(refusal(f, image.fourcc, image.fourcc) + " (in place)" +
                   size_hint(image, get(&ordinary, cpu_features) != nullptr));
}

std::string refusal(const family& f, uint32_t src, uint32_t dst) {
  return std::string("the module does not provide ") + f.label + " for " + quoted(src) + " to " +
         quoted(dst);
}

void require_avx2(const module_host& module, int32_t cpu_features, bool overridden) {
  if (module.portable() || (cpu_features & TAVRIX_CPU_FEATURE_AVX2)) return;
  if (overridden)
    throw tool_error("--cpu-features: bit 0x400 (AVX2 and FMA) is clear, and the module's "
                     "filters need it");
  throw tool_error("this processor lacks AVX2 or FMA, which the module's filters need");
}

}  // namespace tavrix::tool
