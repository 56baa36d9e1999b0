// SPDX-License-Identifier: MIT
#include "camera/packed_raw.h"

#include "camera/camera_kernels_avx2.h"
#include "host/module_host.h"

namespace tavrix::tool {

int packed_group_pixels(int bits) { return bits == 10 ? 4 : 2; }

int64_t packed_line_bytes(int width, int bits) { return int64_t(width) * bits / 8; }

void unpack_line(const uint8_t* in, uint16_t* out, int width, int bits) {
  if (bits == 10) {
    for (int x = 0; x < width; x += 4, in += 5, out += 4) {
      const unsigned low = in[4];
      for (int k = 0; k < 4; ++k) out[k] = uint16_t(in[k] << 2 | (low >> (2 * k) & 3));
    }
  } else {
    for (int x = 0; x < width; x += 2, in += 3, out += 2) {
      out[0] = uint16_t(in[0] << 4 | (in[2] & 15));
      out[1] = uint16_t(in[1] << 4 | in[2] >> 4);
    }
  }
}

void pack_line(const uint16_t* in, uint8_t* out, int width, int bits) {
  if (bits == 10) {
    for (int x = 0; x < width; x += 4, in += 4, out += 5) {
      unsigned low = 0;
      for (int k = 0; k < 4; ++k) {
        out[k] = uint8_t(in[k] >> 2 & 0xFF);
        low |= (in[k] & 3u) << (2 * k);
      }
      out[4] = uint8_t(low);
    }
  } else {
    for (int x = 0; x < width; x += 2, in += 2, out += 3) {
      out[0] = uint8_t(in[0] >> 4 & 0xFF);
      out[1] = uint8_t(in[1] >> 4 & 0xFF);
      out[2] = uint8_t((in[0] & 15u) | (in[1] & 15u) << 4);
    }
  }
}

std::vector<uint16_t> unpack_frame(const uint8_t* packed, int width, int height,
                                   int64_t stride, int bits) {
  static const bool avx2 = (detect_cpu().features & TAVRIX_CPU_FEATURE_AVX2) != 0;
  std::vector<uint16_t> out(size_t(width) * size_t(height));
  const size_t frame = size_t(stride) * size_t(height - 1) + size_t(packed_line_bytes(width, bits));
  for (int y = 0; y < height; ++y) {
    const uint8_t* line = packed + y * stride;
    uint16_t* samples = out.data() + size_t(y) * size_t(width);
    // Vector steps load 32 bytes: near the frame's end the rest goes by group.
    const int done = avx2 ? unpack_line_avx2(line, frame - size_t(y) * size_t(stride), samples,
                                             width, bits)
                          : 0;
    unpack_line(line + packed_line_bytes(done, bits), samples + done, width - done, bits);
  }
  return out;
}

}  // namespace tavrix::tool
