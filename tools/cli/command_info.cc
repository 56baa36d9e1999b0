// SPDX-License-Identifier: MIT
// tavrix-filter info: the module, the processor and the format pairs the
// getters accept.
#include "cli/command_support.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "host/tool_error.h"

namespace tavrix::tool {
namespace {

constexpr uint32_t known_codes[] = {
    code("BY8 "), code("BA81"), code("RGGB"), code("GRBG"), code("GBRG"), code("BA16"),
    code("GB16"), code("BG16"), code("RG16"), code("Y800"), code("Y16 "), code("RGB3"),
    code("RGB4"), code("RGB6"), code("YU8p"), code("YUGp"), code("YUfp"),
};

std::string code_list(const std::vector<uint32_t>& codes) {
  std::string s;
  for (uint32_t c : codes) s += (s.empty() ? "" : " ") + quoted(c);
  return s;
}

void list_two_image_family(const module_host& module, const family& f, int32_t features) {
  const auto get = reinterpret_cast<filter_getter>(module.getter(f));
  if (!get) {
    std::printf("  (the export does not answer this name)\n");
    return;
  }
  // Sources with the same answer share a line.
  std::vector<std::pair<std::string, std::vector<uint32_t>>> lines;
  for (uint32_t src : known_codes) {
    std::vector<uint32_t> dsts;
    const image_type s{src, 640, 480, 0};
    for (uint32_t dst : known_codes) {
      const image_type d{dst, 640, 480, 0};
      if (get(&d, &s, features)) dsts.push_back(dst);
    }
    if (dsts.empty()) continue;
    std::string answer = code_list(dsts);
    if (dsts.size() == std::size(known_codes)) {
      answer = "any destination code (the getter looks at the source only";
      if (std::strcmp(f.export_name, matrix_family.export_name) == 0) {
        std::vector<uint32_t> written;
        for (uint32_t dst : known_codes)
          if (matrix_filter_writes(find_format(src)->bytes_per_sample == 2, dst))
            written.push_back(dst);
        answer += "; the filter writes " + code_list(written);
      }
      answer += ")";
    }
    if (!lines.empty() && lines.back().first == answer)
      lines.back().second.push_back(src);
    else
      lines.push_back({answer, {src}});
  }
  for (const auto& [answer, sources] : lines)
    std::printf("  %s -> %s\n", code_list(sources).c_str(), answer.c_str());
  if (lines.empty()) std::printf("  nothing\n");
}

void list_in_place_family(const module_host& module, const family& f, int32_t features) {
  const auto get = reinterpret_cast<in_place_filter_getter>(module.getter(f));
  if (!get) {
    std::printf("  (the export does not answer this name)\n");
    return;
  }
  std::vector<uint32_t> codes;
  for (uint32_t c : known_codes) {
    const image_type t{c, 640, 480, 0};
    if (get(&t, features)) codes.push_back(c);
  }
  std::printf("  %s\n", codes.empty() ? "nothing" : (code_list(codes) + " in place").c_str());
}

int info(const command_line& args) {
  if (!args.positionals().empty())
    throw usage_error("info takes no file arguments (see 'tavrix-filter info --help')");
  const int32_t features = cpu_features_of(args);
  const module_host module(args.value("--module").value_or(default_module_path()));
  const cpu_report cpu = detect_cpu();
  std::printf("tavrix-filter %s\n", TAVRIX_IMG_FILTER_VERSION_STRING);
  std::printf("module: %s\n", module.path().c_str());
  std::printf("module version: %s\n", module.version().c_str());
  std::printf("module kind: %s\n",
              module.portable() ? "portable (tavrix_img_filter: rows chosen from the processor, "
                                  "AVX2 where it has AVX2 and FMA, else 128-bit)"
                                : "AVX2 (tavrix_img_filter_dll_avx2: needs bit 0x400)");
  std::printf("processor: AVX2 %s, FMA %s\n", cpu.avx2 ? "yes" : "no", cpu.fma ? "yes" : "no");
  std::printf("cpu_features: 0x%X%s\n", unsigned(features),
              args.has("--cpu-features") ? " (from --cpu-features)" : "");
  std::printf("format pairs the getters accept for a 640x480 image:\n");
  for (const family& f : all_families) {
    std::printf("%s (%s)\n", f.export_name, f.label);
    if (std::strcmp(f.export_name, tonemapping_family.export_name) == 0)
      list_in_place_family(module, f, features);
    else
      list_two_image_family(module, f, features);
  }
  return 0;
}

}  // namespace

subcommand info_command() {
  return {"info", "[options]", "module, processor and the format pairs the getters accept",
          "Prints the module's path, the processor's AVX2 and FMA support, and for\n"
          "each family the source and destination codes its getter accepts.",
          with_common({}, false), info};
}

}  // namespace tavrix::tool
