// SPDX-License-Identifier: MIT
// Time per frame of every family through a module loaded by path, on fixed
// camera-like 1920 x 1080 frames: for comparing builds of the module (the
// Linux module and the DLL under wine) on the same work. Not a test and not
// run by CI; pin it to one core (taskset -c K).
//
// Usage: module_frame_times MODULE [frames]
// Prints one line per filter: name, median and fastest time per frame (ms).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "support/bench_frames.h"
#include "support/platform.h"
#include "tavrix/img_filter.h"

namespace {

using namespace tavrix;
using lookup_fn = void* (*)(const char*);

constexpr int width = 1920, height = 1080;

struct frame {
  std::vector<uint8_t> bytes;
  image_buffer rec{};
  // Lines of `line_bytes`, pitch rounded up to 64 bytes, `planes` planes.
  frame(uint32_t fourcc, int line_bytes, int planes) {
    const int pitch = (line_bytes + 63) / 64 * 64;
    bytes.assign(size_t(pitch) * height * planes + 64, 0);
    uint8_t* base = bytes.data() + (64 - uintptr_t(bytes.data()) % 64) % 64;
    rec.fourcc = fourcc;
    rec.width = width;
    rec.height = height;
    rec.pitch = pitch;
    rec.data = base;
    rec.plane_offset = pitch * height;
    rec.flags = TAVRIX_IMAGE_FLAG_TOP_DOWN;
  }
};

// Median and fastest of `frames` timed calls after two untimed ones;
// `prepare` runs untimed before each call.
void time_it(const char* name, int frames, const std::function<void()>& call,
             const std::function<void()>& prepare = [] {}) {
  prepare();
  call();
  prepare();
  call();
  std::vector<double> ms;
  for (int i = 0; i < frames; ++i) {
    prepare();
    const auto t0 = std::chrono::steady_clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-22s|%8.3f %8.3f\n", name, ms[ms.size() / 2], ms.front());
}

image_type type_of(const image_buffer& b) { return {b.fourcc, b.width, b.height, b.pitch}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODULE [frames]\n", argv[0]);
    return 2;
  }
  const int frames = argc > 2 ? std::atoi(argv[2]) : 40;
  void* module = test::platform::load_module(argv[1]);
  auto lookup = module ? reinterpret_cast<lookup_fn>(test::platform::module_symbol(
                             module, "tavrix_img_filter_get_function_address"))
                       : nullptr;
  if (!lookup) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 2;
  }
  auto getter = [&](const char* family) { return reinterpret_cast<filter_getter>(lookup(family)); };
  const int32_t avx2 = TAVRIX_CPU_FEATURE_AVX2;
  const color_transform_params colour = bench::camera_color_params();

  // Sources: a 16-bit Bayer scene, its top bytes as the 8-bit mosaic, and
  // planar YUV made by the matrix filters themselves.
  frame bayer16(TAVRIX_FOURCC_BG16, 2 * width, 1), bayer8(TAVRIX_FOURCC_RGGB, width, 1);
  bench::fill_camera_scene16(bayer16.rec.data, width, height, true);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint16_t v;
      std::memcpy(&v, bayer16.rec.data + y * bayer16.rec.pitch + 2 * x, 2);
      bayer8.rec.data[y * bayer8.rec.pitch + x] = uint8_t(v >> 8);
    }
  frame rgb4(TAVRIX_FOURCC_RGB4, 4 * width, 1), rgb6(TAVRIX_FOURCC_RGB6, 8 * width, 1);
  frame yu8p(TAVRIX_FOURCC_YU8P, width, 3), yugp(TAVRIX_FOURCC_YUGP, 2 * width, 3);
  frame yugp_out(TAVRIX_FOURCC_YUGP, 2 * width, 3);

  auto edge = reinterpret_cast<transform_by_edge_fn>(
      getter(TAVRIX_FAMILY_TRANSFORM_BY_EDGE)(reinterpret_cast<image_type*>(&rgb4.rec), reinterpret_cast<image_type*>(&bayer8.rec), avx2));
  auto matrix = getter(TAVRIX_FAMILY_TRANSFORM_BY_MATRIX);
  auto matrix8 = reinterpret_cast<transform_by_matrix_fn>(
      matrix(reinterpret_cast<image_type*>(&yu8p.rec), reinterpret_cast<image_type*>(&bayer8.rec), avx2));
  auto matrix16 = reinterpret_cast<transform_by_matrix_fn>(
      matrix(reinterpret_cast<image_type*>(&yugp.rec), reinterpret_cast<image_type*>(&bayer16.rec), avx2));
  auto image = getter(TAVRIX_FAMILY_IMAGE_TRANSFORM);
  auto yuv8 = reinterpret_cast<image_transform_fn>(
      image(reinterpret_cast<image_type*>(&rgb4.rec), reinterpret_cast<image_type*>(&yu8p.rec), avx2));
  auto yuv16 = reinterpret_cast<image_transform_fn>(
      image(reinterpret_cast<image_type*>(&rgb6.rec), reinterpret_cast<image_type*>(&yugp.rec), avx2));
  auto sharp = reinterpret_cast<sharpness_denoise_fn>(getter(TAVRIX_FAMILY_SHARPNESS_DENOISE)(
      reinterpret_cast<image_type*>(&yugp_out.rec), reinterpret_cast<image_type*>(&yugp.rec), avx2));
  const image_type tone_type = type_of(bayer16.rec);
  auto tone = reinterpret_cast<tonemapping_fn>(reinterpret_cast<in_place_filter_getter>(
      lookup(TAVRIX_FAMILY_TONEMAPPING))(&tone_type, avx2));
  if (!edge || !matrix8 || !matrix16 || !yuv8 || !yuv16 || !sharp || !tone) {
    std::fprintf(stderr, "a getter refused\n");
    return 1;
  }

  std::printf("%-22s|%8s %8s   (%d x %d, %d frames)\n", "filter", "median", "fastest", width,
              height, frames);
  time_it("edge RGGB->RGB4", frames, [&] { edge(&rgb4.rec, &bayer8.rec, &colour); });
  time_it("matrix RGGB->YU8p", frames, [&] { matrix8(&yu8p.rec, &bayer8.rec, &colour); });
  time_it("matrix BG16->YUGp", frames, [&] { matrix16(&yugp.rec, &bayer16.rec, &colour); });
  time_it("yuv YU8p->RGB4", frames, [&] { yuv8(&rgb4.rec, &yu8p.rec); });
  time_it("yuv YUGp->RGB6", frames, [&] { yuv16(&rgb6.rec, &yugp.rec); });
  time_it("sharpness YUGp 3/2", frames, [&] { sharp(&yugp_out.rec, &yugp.rec, 3, 2); });
  auto state = std::make_unique<tonemapping_state>();
  tavrix_tonemapping_state_init(state.get());
  std::vector<uint8_t> scratch(size_t(256) * width);
  const tonemapping_params tp{1.5f, 0.3f, 0.25f, 0.7f, 1.0f, 0.0f};
  frame tone_frame(TAVRIX_FOURCC_BG16, 2 * width, 1);
  const auto restore = [&] {
    std::memcpy(tone_frame.rec.data, bayer16.rec.data, size_t(bayer16.rec.pitch) * height);
  };
  time_it("tone BG16 in place", frames,
          [&] { tone(&tone_frame.rec, &tp, state.get(), scratch.data(), scratch.size()); }, restore);
  time_it("tone BG16 + rebuild", frames, [&] {
    tavrix_tonemapping_state_init(state.get());
    tone(&tone_frame.rec, &tp, state.get(), scratch.data(), scratch.size());
  }, restore);
  return 0;
}
