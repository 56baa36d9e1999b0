// SPDX-License-Identifier: MIT
// The camera pre-passes of tavrix-filter at the bench sizes: MIPI CSI-2
// RAW10/RAW12 unpacking, the sensor-level pre-pass (16 to 16 bits and 16
// to 8 bits), the raw corrections before it (automatic defects, a
// flat-field gain map), the colour-keeping tone mapping's ratio and
// encoding, and beside them, in the same program, the 16-bit matrix
// demosaic to "RGB6" that follows them in `develop`; each against memcpy of
// equal traffic, so that the pre-passes read as a fraction of the demosaic.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "camera/colour_tonemap.h"
#include "camera/packed_raw.h"
#include "camera/raw_corrections.h"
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

// One of the raw corrections over the frame, line by line as the levels
// stage runs it.
void register_correction(const std::string& name, bool defects) {
  register_case(name, {2.0, 2.0}, [defects](int w, int h) {
    auto in = std::make_shared<raster>(camera_frame(w, h));
    const auto* data = reinterpret_cast<const uint16_t*>(in->samples.data());
    const tool::mosaic_view<uint16_t> view{data, w, h, {512, 512, 512, 512},
                                           {15871, 15871, 15871, 15871}};
    auto c = std::make_shared<tool::raw_corrections>();
    c->auto_defects = defects;
    if (!defects) c->maps = tool::flat_field_maps(view, 8, "bench");
    tool::prepare_shading(*c, w);
    auto out = std::make_shared<std::vector<uint16_t>>(size_t(w) * size_t(h));
    // `in` is named so that the frame the view points into lives as long.
    return [=, in = in] {
      tool::correction_counts counts;
      tool::line_corrector<uint16_t> corrector(*c, view, 0, h);
      for (int y = 0; y < h; ++y) corrector.correct(y, out->data() + size_t(y) * size_t(w), counts);
      benchmark::DoNotOptimize(out->data());
    };
  });
}

// "RGB6" to 8-bit RGB scaled by tone-mapped values (read: RGB6, value,
// toned; written: 3 bytes a pixel).
void register_tone_ratio() {
  register_case("camera_tone_ratio_rgb6_to_8", {12.0, 3.0}, [](int w, int h) {
    auto rgb = std::make_shared<std::vector<uint16_t>>(size_t(w) * size_t(h) * 4);
    fill_random(reinterpret_cast<uint8_t*>(rgb->data()), rgb->size() * 2, 5);
    auto value = std::make_shared<std::vector<uint16_t>>(size_t(w) * size_t(h));
    auto toned = std::make_shared<std::vector<uint16_t>>(size_t(w) * size_t(h));
    tool::value_histogram histogram(65536, 0);
    for (int y = 0; y < h; ++y)
      tool::value_line(rgb->data() + size_t(y) * size_t(w) * 4, value->data() + size_t(y) * size_t(w),
                       w, histogram);
    for (size_t i = 0; i < toned->size(); ++i) (*toned)[i] = uint16_t((*value)[i] * 3 / 4);
    auto table = std::make_shared<std::vector<uint16_t>>(65536);
    for (size_t v = 0; v < table->size(); ++v) (*table)[v] = uint16_t(v >> 8);
    auto out = std::make_shared<std::vector<uint8_t>>(size_t(w) * size_t(h) * 3);
    return [=] {
      for (int y = 0; y < h; ++y)
        tool::ratio_line(rgb->data() + size_t(y) * size_t(w) * 4, value->data() + size_t(y) * size_t(w),
                         toned->data() + size_t(y) * size_t(w), out->data() + size_t(y) * size_t(w) * 3,
                         w, false, *table);
      benchmark::DoNotOptimize(out->data());
    };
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
  register_correction("camera_defects_auto_16", true);
  register_correction("camera_shading_gain_map_16", false);
  register_tone_ratio();
  register_demosaic();
  return true;
}();

}  // namespace
}  // namespace tavrix::bench
