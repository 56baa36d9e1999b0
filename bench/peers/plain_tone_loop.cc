// SPDX-License-Identifier: MIT
// Also the body of each copy in plain_tone_loop_at*.cc, which defines
// PLAIN_TONE_COPY (its namespace) and PLAIN_TONE_SKIP (bytes past a 64-byte
// boundary at which its code starts) before including this file.
#include "peers/plain_tone_loop.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#define PLAIN_TONE_STRING(x) #x
#define PLAIN_TONE_SKIP_TEXT(n) ".text\n.p2align 6\n.skip " PLAIN_TONE_STRING(n) "\n"
#ifdef PLAIN_TONE_COPY
asm(PLAIN_TONE_SKIP_TEXT(PLAIN_TONE_SKIP));
#else
asm(".text\n.p2align 6\n");
#endif

namespace tavrix::bench::peers {
#ifdef PLAIN_TONE_COPY
namespace PLAIN_TONE_COPY {
#endif
namespace {

uint16_t* line_of(const plain_tone_image& img, int y) {
  return reinterpret_cast<uint16_t*>(img.data + y * img.pitch);
}

// Clamped with min and max rather than branches and rounded by nearbyint
// (one vroundps), so that the compiler vectorises it, the table lookup as a
// gather; a rounding written as int(w + 0.5f) keeps GCC 12 scalar.
inline uint16_t tone(uint16_t v, float sigma, float gain, float offset) {
  const float x = float(v) * (1.0f / 65535.0f);
  const float w = std::min(std::max(gain * (x / (sigma + x)) + offset, 0.0f), 65535.0f);
  return uint16_t(int(std::nearbyint(w)));
}

}  // namespace

void plain_tone_map_mono(const plain_tone_image& img, const float* sigma, float gain,
                         float offset) {
  for (int y = 0; y < img.height; ++y) {
    uint16_t* line = line_of(img, y);
    for (int x = 0; x < img.width; ++x) line[x] = tone(line[x], sigma[line[x]], gain, offset);
  }
}

void plain_tone_map_bayer(const plain_tone_image& img, bool even_lines_green, const float* sigma,
                          float gain, float offset, uint16_t* scratch) {
  std::memcpy(scratch, line_of(img, img.height - 2), size_t(img.width) * 2);
  for (int y = 0; y < img.height; ++y) {
    uint16_t* cur = line_of(img, y);
    const uint16_t* next = y + 1 < img.height ? line_of(img, y + 1) : scratch;
    // The other line's non-green sample sits where this line has green.
    const int other = (y % 2 == 0) == even_lines_green ? 0 : 1;
    for (int x = 0; x + 1 < img.width; x += 2) {
      const unsigned level = (cur[x] + cur[x + 1] + next[x + other]) / 3u;
      const float s = sigma[level];
      cur[x] = tone(cur[x], s, gain, offset);
      cur[x + 1] = tone(cur[x + 1], s, gain, offset);
    }
  }
}

#ifdef PLAIN_TONE_COPY
}  // namespace PLAIN_TONE_COPY
#else
#define PLAIN_TONE_DECLARE_COPY(name)                                                        \
  namespace name {                                                                         \
  void plain_tone_map_mono(const plain_tone_image&, const float*, float, float);          \
  void plain_tone_map_bayer(const plain_tone_image&, bool, const float*, float, float,    \
                            uint16_t*);                                                    \
  }
PLAIN_TONE_DECLARE_COPY(at16)
PLAIN_TONE_DECLARE_COPY(at32)
PLAIN_TONE_DECLARE_COPY(at48)

const plain_tone_loops plain_tone_loops_at[plain_tone_placements] = {
    {plain_tone_map_mono, plain_tone_map_bayer},
    {at16::plain_tone_map_mono, at16::plain_tone_map_bayer},
    {at32::plain_tone_map_mono, at32::plain_tone_map_bayer},
    {at48::plain_tone_map_mono, at48::plain_tone_map_bayer},
};
#endif

}  // namespace tavrix::bench::peers
