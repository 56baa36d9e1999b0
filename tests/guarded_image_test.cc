// SPDX-License-Identifier: MIT
// The guards themselves: a byte past the contract faults, the canary
// catches a stray write in the padding.
#include <gtest/gtest.h>

#include "support/guarded_image.h"

namespace tavrix::test {
namespace {

// Tests the guarded images that other tests rely on to detect bad accesses. One small two-plane
// layout, with either pitch sign and the guard on either side, feeds the fault and padding tests,
// while random layouts check that line addresses agree with the record handed to a filter. Changes
// are found by comparing an image with a snapshot or a twin, where -1 means no difference.
image_layout small(bool neg, bool at_start) {
  image_layout l;
  l.width = 10;
  l.height = 3;
  l.bytes_per_pixel = 2;
  l.planes = 2;
  l.padding = 6;
  l.negative_pitch = neg;
  l.guard_at_start = at_start;
  return l;
}

TEST(GuardedImageDeathTest, BytesBeyondTheFlushSideFault) {
  for (bool neg : {false, true}) {
    guarded_image end(small(neg, false));
    guarded_image start(small(neg, true));
    // Volatile keeps the compiler from dropping the reads. The in-range reads come first, so a
    // death below is due to the one extra byte. EXPECT_DEATH runs each faulting read in a child
    // process.
    volatile uint8_t* last = end.region_begin() + end.region_size() - 1;
    volatile uint8_t* first = start.region_begin();
    (void)*last;
    (void)*first;
    EXPECT_DEATH((void)last[1], "");
    EXPECT_DEATH((void)first[-1], "");
  }
}

TEST(GuardedImage, LinesAndPlanesSitWhereTheRecordSays) {
  test_rng rng;
  for (int i = 0; i < 50; ++i) {
    image_layout l = random_layout(rng, rng.range(1, 40), rng.range(1, 6), rng.range(1, 8),
                                   rng.range(1, 3));
    l.lines_above = rng.range(0, 2);
    l.lines_below = rng.range(0, 2);
    guarded_image img(l, 0x12345678);
    img.fill_random(rng);
    const image_buffer b = img.record(7);
    // Spare lines are addressed too: with height 3, two lines above and one below, y runs from -2
    // to 3.
    for (int k = 0; k < l.planes; ++k)
      for (int y = -l.lines_above; y < l.height + l.lines_below; ++y)
        ASSERT_EQ(img.line(y, k), b.data + ptrdiff_t(y) * b.pitch + ptrdiff_t(k) * b.plane_offset);
    // The whole accessible area, touched end to end, stays inside the mapping.
    const auto snap = img.bytes();
    // Flipping a bit changes the byte whatever the random fill put there.
    img.line(l.height + l.lines_below - 1, l.planes - 1)[l.row_bytes() - 1] ^= 1;
    ASSERT_NE(first_difference(img, snap), -1) << l.describe();
  }
}

TEST(GuardedImage, StrayWriteInPaddingIsFound) {
  image_layout l = small(false, false);
  guarded_image got(l), want(l);
  EXPECT_EQ(first_difference(got, want), -1);
  // Two bytes past the row's end lies within the 6 bytes of padding that small() asks for.
  got.line(1)[l.row_bytes() + 2] ^= 0xff;  // padding after line 1
  const ptrdiff_t off = first_difference(got, want);
  ASSERT_NE(off, -1);
  EXPECT_NE(describe_difference(got, want, off).find("outside the image lines"), std::string::npos);
}

}  // namespace
}  // namespace tavrix::test
