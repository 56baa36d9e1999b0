// SPDX-License-Identifier: MIT
// Large frames of every family and format pair through a module loaded by
// path: one line per call with a 64-bit hash of the whole destination
// buffer (pixels, pitch padding and margins). Frames large enough to take
// the streaming rows, lines aligned and not, top-down and bottom-up. For
// comparing two builds of the module byte for byte, beside the random
// records of cross_build_outputs.
//
// Usage: large_frame_outputs MODULE
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/platform.h"
#include "tavrix/img_filter.h"

namespace {

using lookup_fn = void* (*)(const char*);

constexpr int width = 4096, height = 2304;  // 37.7 MB of "RGB4": the streaming rows

uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

struct noise {
  uint64_t s;
  uint8_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return uint8_t(s >> 24);
  }
};

// A buffer of `planes` planes of `height` lines of `line_bytes`, the pitch
// that rounded up to 64 plus `pitch_extra`, the first line `shift` bytes
// after a 64-byte boundary.
// The hash and the fill cover the `span` bytes from that boundary, so they
// do not depend on where the allocation lands.
struct frame {
  std::vector<uint8_t> bytes;
  uint8_t* start;
  size_t span;
  image_buffer rec{};
  frame(uint32_t fourcc, int line_bytes, int planes, int pitch_extra, int shift, uint32_t flags) {
    const int pitch = (line_bytes + 63) / 64 * 64 + pitch_extra;
    span = size_t(pitch) * height * planes + 64;
    bytes.assign(span + 64, 0x5A);
    start = bytes.data() + (64 - uintptr_t(bytes.data()) % 64) % 64;
    rec = {fourcc, width, height, pitch, {}, start + shift, pitch * height, flags};
  }
  void fill(uint64_t seed) {
    noise n{seed | 1};
    for (size_t i = 0; i < span; ++i) start[i] = n.next();
  }
  uint64_t hash() const { return fnv1a(start, span); }
  const image_type* type() const { return reinterpret_cast<const image_type*>(&rec); }
};

constexpr uint32_t code(const char (&s)[5]) { return TAVRIX_FOURCC(s[0], s[1], s[2], s[3]); }

std::string text(uint32_t c) { return std::string(reinterpret_cast<const char*>(&c), 4); }

struct layout {
  const char* name;
  int pitch_extra, shift;
  uint32_t flags;
};
constexpr layout layouts[] = {{"aligned top-down", 0, 0, TAVRIX_IMAGE_FLAG_TOP_DOWN},
                              {"aligned bottom-up", 0, 0, 0},
                              {"unaligned top-down", 4, 4, TAVRIX_IMAGE_FLAG_TOP_DOWN},
                              {"odd pitch top-down", 36, 0, TAVRIX_IMAGE_FLAG_TOP_DOWN}};

int bytes_per_pixel(uint32_t c) {
  if (c == code("RGB3")) return 3;
  if (c == code("RGB4")) return 4;
  if (c == code("RGB6")) return 8;
  if (c == code("YUGp")) return 2;
  if (c == code("YUfp")) return 4;
  return 1;
}
int planes_of(uint32_t c) {
  return c == code("YU8p") || c == code("YUGp") || c == code("YUfp") ? 3 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  void* module = tavrix::test::platform::load_module(argv[1]);
  auto lookup = module ? reinterpret_cast<lookup_fn>(tavrix::test::platform::module_symbol(
                             module, "tavrix_img_filter_get_function_address"))
                       : nullptr;
  if (!lookup) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 2;
  }
  const auto getter = [&](const char* family) {
    return reinterpret_cast<filter_getter>(lookup(family));
  };
  const int32_t avx2 = TAVRIX_CPU_FEATURE_AVX2;
  int refused = 0;
  const auto report = [&](const std::string& what, const frame& dst) {
    std::printf("%-60s %016llx\n", what.c_str(), (unsigned long long)dst.hash());
  };

  // Edge demosaic: both outputs, the options, every layout.
  for (uint32_t src_code : {code("RGGB"), code("BA81")})
    for (uint32_t dst_code : {code("RGB4"), code("RGB3")})
      for (const layout& l : layouts)
        for (int options = 0; options < 4; ++options) {
          frame src(src_code, width, 1, 0, 0, 0), dst(dst_code, 4 * width, 1, l.pitch_extra, l.shift, l.flags);
          src.fill(src_code + options);
          const color_transform_params p{{90, -20, 10, -15, 80, 12, 5, -30, 100},
                                         uint8_t(options & 1), uint8_t(options >> 1), 1, 1, 0, 1};
          auto f = reinterpret_cast<transform_by_edge_fn>(
              getter(TAVRIX_FAMILY_TRANSFORM_BY_EDGE)(dst.type(), src.type(), avx2));
          if (!f) { ++refused; continue; }
          f(&dst.rec, &src.rec, &p);
          report("edge " + text(src_code) + "->" + text(dst_code) + " " + l.name + " options " +
                     std::to_string(options), dst);
        }

  // Matrix: every output of both depths.
  const color_transform_params colour{{300, -40, -4, -60, 320, -4, 10, -90, 340}, 1, 0, 1.2f,
                                      1.1f, 10.0f, 0.05f};
  for (uint32_t src_code : {code("RGGB"), code("BG16")})
    for (uint32_t dst_code : src_code == code("RGGB")
                                 ? std::vector<uint32_t>{code("RGB3"), code("RGB4"), code("YU8p")}
                                 : std::vector<uint32_t>{code("RGB6"), code("YUGp"), code("YUfp")})
      for (const layout& l : {layouts[0], layouts[2]}) {
        frame src(src_code, src_code == code("BG16") ? 2 * width : width, 1, 0, 0, 0);
        frame dst(dst_code, bytes_per_pixel(dst_code) * width, planes_of(dst_code), l.pitch_extra,
                  l.shift, l.flags);
        src.fill(src_code ^ dst_code);
        auto f = reinterpret_cast<transform_by_matrix_fn>(
            getter(TAVRIX_FAMILY_TRANSFORM_BY_MATRIX)(dst.type(), src.type(), avx2));
        if (!f) { ++refused; continue; }
        f(&dst.rec, &src.rec, &colour);
        report("matrix " + text(src_code) + "->" + text(dst_code) + " " + l.name, dst);
      }

  // Planar YUV to RGB: every pair, every layout.
  for (const auto& [src_code, dst_code] :
       {std::pair{code("YU8p"), code("RGB3")}, std::pair{code("YU8p"), code("RGB4")},
        std::pair{code("YUGp"), code("RGB6")}})
    for (const layout& l : layouts) {
      frame src(src_code, src_code == code("YUGp") ? 2 * width : width, 3, 0, 0, 0);
      frame dst(dst_code, bytes_per_pixel(dst_code) * width, 1, l.pitch_extra, l.shift, l.flags);
      src.fill(src_code + dst_code);
      auto f = reinterpret_cast<image_transform_fn>(
          getter(TAVRIX_FAMILY_IMAGE_TRANSFORM)(dst.type(), src.type(), avx2));
      if (!f) { ++refused; continue; }
      f(&dst.rec, &src.rec);
      report("yuv " + text(src_code) + "->" + text(dst_code) + " " + l.name, dst);
    }

  // Sharpness and denoise: both formats, the four kinds of call.
  for (uint32_t c : {code("YUGp"), code("Y16 ")})
    for (const auto& [sharpness, denoise] :
         {std::pair{3, 2}, std::pair{0, 25}, std::pair{14, 0}, std::pair{7, 13}, std::pair{0, 0}}) {
      frame src(c, 2 * width, planes_of(c), 0, 0, 0), dst(c, 2 * width, planes_of(c), 0, 0, 0);
      src.fill(c + uint64_t(sharpness) * 31 + uint64_t(denoise));
      auto f = reinterpret_cast<sharpness_denoise_fn>(
          getter(TAVRIX_FAMILY_SHARPNESS_DENOISE)(dst.type(), src.type(), avx2));
      if (!f) { ++refused; continue; }
      f(&dst.rec, &src.rec, sharpness, denoise);
      report("sharpness " + text(c) + " " + std::to_string(sharpness) + "/" +
                 std::to_string(denoise), dst);
    }

  // Tone mapping: the Bayer walks and the grey one (by table at this size),
  // the grey one also on a gentler curve, whose table rows may pack.
  struct tone_call {
    uint32_t code;
    tonemapping_params params;
    const char* name;
  };
  const tonemapping_params steep{1.5f, 0.3f, 0.25f, 0.7f, 1.0f, 0.0f};
  const tone_call tone_calls[] = {{code("BG16"), steep, ""},  {code("GB16"), steep, ""},
                                  {code("BA16"), steep, ""},  {code("RG16"), steep, ""},
                                  {code("Y16 "), steep, ""},
                                  {code("Y16 "), {0.5f, 0.2f, 0.3f, 0.6f, 1.0f, 0.0f}, " gentle"}};
  for (const tone_call& tc : tone_calls) {
    const uint32_t c = tc.code;
    frame image(c, 2 * width, 1, 0, 0, 0);
    image.fill(c);
    auto state = std::make_unique<tonemapping_state>();
    tavrix_tonemapping_state_init(state.get());
    std::vector<uint8_t> scratch(size_t(256) * width, 0);
    const image_type t{c, width, height, image.rec.pitch};
    auto f = reinterpret_cast<tonemapping_fn>(
        reinterpret_cast<in_place_filter_getter>(lookup(TAVRIX_FAMILY_TONEMAPPING))(&t, avx2));
    if (!f) { ++refused; continue; }
    f(&image.rec, &tc.params, state.get(), scratch.data(), scratch.size());
    report("tone " + text(c) + tc.name, image);
  }
  if (refused) std::fprintf(stderr, "%d calls refused by a getter\n", refused);
  return refused == 0 ? 0 : 1;
}
