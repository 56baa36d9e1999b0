#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Quick start, command 1: installs the Debian packages it needs and lacks,
# builds the module and tavrix-filter in Release, and runs every family on
# the bundled sample (samples/), writing pictures to out/ and printing each
# filter's median time per frame and Mpixel/s. Running it again rebuilds
# only what changed.
#
# Usage: scripts/demo.sh [build-dir] [output-dir]
#   TAVRIX_DEMO_REPEAT  runs per filter for the median (default 50)
#   TAVRIX_DEMO_THREADS strips converted concurrently (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-out}
repeat=${TAVRIX_DEMO_REPEAT:-50}
threads=${TAVRIX_DEMO_THREADS:-1}

# shellcheck source=scripts/packages.sh
source scripts/packages.sh
install_missing "${demo_packages[@]}"

echo "== building $build (Release)"
jobs=${TAVRIX_JOBS:-$(nproc 2>/dev/null || echo 2)}
# A new build folder gets only what the demo runs (scripts/test.sh turns the
# tests and benchmarks on); one configured before keeps its settings.
fresh=()
[ -f "$build/CMakeCache.txt" ] || fresh=(-DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCHMARKS=OFF)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "${fresh[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target tavrix-filter >/dev/null

tool=$build/tavrix-filter
mkdir -p "$out"
info=$("$tool" info)
head -3 <<<"$info"

# Runs one filter, timed; prints its row of the table.
row() {
  local filter=$1 formats=$2
  shift 2
  local line
  line=$("$tool" "$@" --repeat "$repeat" --threads "$threads")
  awk -v filter="$filter" -v formats="$formats" '{
      for (i = 1; i <= NF; ++i) {
        if ($i == "median") ms = $(i + 1)
        if ($i == "Mpixel/s") mpix = $(i - 1)
      }
      printf "%-22s %-14s %10s %10s\n", filter, formats, ms, mpix
    }' <<<"$line"
}

s=samples
echo
echo "sample 384x256, threads $threads, median of $repeat runs"
printf '%-22s %-14s %10s %10s\n' filter formats ms/frame Mpixel/s
row "edge demosaic" "RGGB -> RGB4" \
  demosaic-edge "$s/coffee_rggb8.png" "$out/edge_demosaic.png" --smooth-green
row "matrix demosaic" "RGGB -> RGB4" \
  demosaic-matrix "$s/coffee_rggb8.png" "$out/matrix_demosaic_8bit.png" --saturation 1.2
row "tone mapping" "RG16 in place" \
  tonemap "$s/coffee_rggb16.png" "$out/tonemapped_rggb16.png"
row "matrix demosaic" "RG16 -> RGB6" \
  demosaic-matrix "$s/coffee_rggb16.png" "$out/matrix_demosaic_16bit.png"
row "matrix demosaic" "RG16 -> YUGp" \
  demosaic-matrix "$s/coffee_rggb16.png" "$out/demosaiced_yuv444p16le.yuv" --to YUGp
row "sharpness and denoise" "YUGp -> YUGp" \
  sharpen "$out/demosaiced_yuv444p16le.yuv" "$out/sharpened_yuv444p16le.yuv" \
  --size 384x256 --format yuv444p16le --sharpness 4 --denoise 10
row "YUV to RGB" "YUGp -> RGB6" \
  yuv2rgb "$out/sharpened_yuv444p16le.yuv" "$out/sharpened.png" \
  --size 384x256 --format yuv444p16le
row "YUV to RGB" "YU8p -> RGB4" \
  yuv2rgb "$s/coffee_384x256.yuv" "$out/yuv_to_rgb.png" --size 384x256 --format yuv444p

echo
echo "camera raw: the sample as a 12-bit DNG (black 256, as-shot balance 2,1,1.6), developed"
"$tool" mosaic "$s/coffee_384x256.png" "$out/coffee_rggb12.dng" --bits 12 --black-level 256 \
  --wb 2,1,1.6
"$tool" develop "$out/coffee_rggb12.dng" "$out/developed.png" --repeat "$repeat" \
  --threads "$threads"
echo
echo "tone-mapped (colours kept, level and gain from the picture):"
"$tool" develop "$out/coffee_rggb12.dng" "$out/developed_tonemapped.png" --tonemap \
  --repeat "$repeat" --threads "$threads"

echo
echo "pictures in $out/:"
(cd "$out" && ls -1 -- *.png | sed 's/^/  /')
echo
echo "the program: $tool (not on PATH; '$tool --help' lists its subcommands)"
