#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The stages of `tavrix-filter develop` on a 24-Mpixel 14-bit DNG, one
# thread and two: the bundled photograph tiled to 6000x4000, written as a
# DNG by `tavrix-filter mosaic` (black 512, white 16000, white balance
# 2.1,1,1.6), then developed --repeat times on pinned cores; each stage's
# line gives the median. A packed RAW12 frame of the same mosaic shows the
# unpacking (in its read stage).
#
# Usage: bench/develop_stages.sh [build-dir] [work-dir]
#   TAVRIX_BENCH_CORES  cores for one and two threads (default 9,5)
#   TAVRIX_BENCH_REPEAT runs per stage (default 9)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=${2:-$build/bench-develop}
cores=${TAVRIX_BENCH_CORES:-9,5}
repeat=${TAVRIX_BENCH_REPEAT:-9}
tool=$build/tavrix-filter
mkdir -p "$work"

"$tool" yuv2rgb samples/coffee_384x256.yuv "$work/sample.ppm" --size 384x256 --format yuv444p
/usr/bin/python3 - "$work/sample.ppm" "$work/tiled.ppm" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
w, h = 384, 256
pixels = data[len(data) - w * h * 3:]  # after the P6 header
rows = [pixels[y * w * 3:(y + 1) * w * 3] * 16 for y in range(h)]
with open(sys.argv[2], "wb") as f:
    f.write(b"P6\n6000 4000\n255\n")
    for y in range(4000):
        f.write(rows[y % h][:6000 * 3])
PY
"$tool" mosaic "$work/tiled.ppm" "$work/frame.dng" --bits 14 --black-level 512 \
  --white-level 16000 --wb 2.1,1,1.6
"$tool" mosaic "$work/tiled.ppm" "$work/frame.raw" --bits 12 --packed --black-level 128 \
  --white-level 4000 --wb 2.1,1,1.6

one=${cores%%,*}
taskset -c "$one" "$tool" develop "$work/frame.dng" "$work/developed.tif" --repeat "$repeat"
taskset -c "$cores" "$tool" develop "$work/frame.dng" "$work/developed.tif" --repeat "$repeat" \
  --threads 2
taskset -c "$one" "$tool" develop "$work/frame.raw" "$work/developed.tif" --repeat "$repeat" \
  --size 6000x4000 --format bayer_rggb12p --black-level 128 --wb 2.1,1,1.6
