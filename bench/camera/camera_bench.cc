// SPDX-License-Identifier: MIT
// The camera pre-passes of tavrix-filter at the bench sizes: MIPI CSI-2
// RAW10/RAW12 unpacking and the sensor-level pre-pass (16 to 16 bits and 16
// to 8 bits), and beside them, in the same program, the 16-bit matrix
// demosaic to "RGB6" that follows them in `develop`; each against memcpy of
// equal traffic, so that the pre-passes read as a fraction of the demosaic.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "camera/packed_raw.h"
#include "camera/sensor_levels.h"
#include "host/host_image.h"
#include "io/image_files.h"
#include "matrix_transform/matrix_transform_filter.h"
#include "support/bench_frames.h"
#include "support/bench_support.h"

namespace tavrix::bench {
namespace {

using tool::raster;

raster camera_frame(int w, int h) {
  raster r;
  r.width = w;
  r.height = h;
  r.bytes_per_sample = 2;
  r.max_value = 65535;
  r.samples.resize(size_t(w) * size_t(h) * 2);
  fill_camera_scene16(r.samples.data(), w, h, true);
  return r;
}

void register_unpack(int bits) {
  register_case("camera_unpack_raw" + std::to_string(bits), {bits / 8.0, 2.0}, [bits](int w, int h) {
    auto packed = std::make_shared<std::vector<uint8_t>>(size_t(tool::packed_line_bytes(w, bits)) * h);
    fill_random(packed->data(), packed->size(), 3);
    const int64_t stride = tool::packed_line_bytes(w, bits);
    return [=] {
      benchmark::DoNotOptimize(tool::unpack_frame(packed->data(), w, h, stride, bits).data());
    };
  });
}

void register_levels(int out_bytes) {
  const std::string name = out_bytes == 2 ? "camera_levels_16" : "camera_levels_16_to_8";
  register_case(name, {2.0, double(out_bytes)}, [out_bytes](int w, int h) {
    auto in = std::make_shared<raster>(camera_frame(w, h));
    tool::sensor_levels l;
    l.black = {512, 512, 512, 512};
    l.white = 16383;
    l.gain = {int(2.1 * tool::gain_one), tool::gain_one, tool::gain_one, int(1.6 * tool::gain_one)};
    auto tables = std::make_shared<tool::level_tables>(l, tool::code("RG16"), 65535, out_bytes == 2 ? 65535 : 255, "bench");
    auto out = std::make_shared<tool::host_image>(out_bytes == 2 ? tool::code("RG16") : tool::code("RGGB"), w, h);
    return [=] { tool::map_mosaic_lines(*tables, *in, *out, 0, h); };
  });
}

void register_demosaic() {
  register_case("camera_matrix_demosaic_16_rgb6", {2.0, 8.0}, [](int w, int h) {
    auto in = std::make_shared<raster>(camera_frame(w, h));
    auto src = std::make_shared<tool::host_image>(tool::to_host_image(*in, tool::code("RG16")));
    auto dst = std::make_shared<tool::host_image>(tool::code("RGB6"), w, h);
    auto params = std::make_shared<color_transform_params>(camera_color_params());
    return [=] {
      image_buffer d = dst->record(0);
      const image_buffer s = src->record(0);
      matrix_filter_16(&d, &s, params.get());
    };
  });
}

const bool registered = [] {
  register_unpack(10);
  register_unpack(12);
  register_levels(2);
  register_levels(1);
  register_demosaic();
  return true;
}();

}  // namespace
}  // namespace tavrix::bench
