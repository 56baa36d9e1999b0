#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's kind of line, filesrc ! rawvideoparse ! tavrixdemosaic !
# filesink, writes tavrix-filter's bytes for every output format, from 8-
# and 16-bit mosaics; and filesrc with video/x-bayer caps for packed RAW10.
# Usage: launch_lines.sh PLUGIN_DIR TAVRIX_FILTER
set -euo pipefail
plugin_dir=$1
filter=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GST_PLUGIN_PATH=$plugin_dir GST_REGISTRY=$work/registry.bin
w=320 h=240
head -c $((w * h)) /dev/urandom >"$work/m8.raw"
head -c $((w * h * 2)) /dev/urandom >"$work/m16.raw"
head -c $((w * h * 5 / 4)) /dev/urandom >"$work/m10p.raw"

check() {  # NAME TOOL-ARGS -- GST-LINE
  local name=$1 tool=$2 line=$3
  "$filter" $tool "$work/want.raw" >/dev/null
  # shellcheck disable=SC2086
  gst-launch-1.0 -q $line ! filesink location="$work/got.raw" >/dev/null
  if ! cmp -s "$work/want.raw" "$work/got.raw"; then
    echo "FAIL $name: gst-launch-1.0 $line differs from tavrix-filter $tool"; exit 1
  fi
  echo "ok   $name"
}

p8="filesrc location=$work/m8.raw ! rawvideoparse format=gray8 width=$w height=$h"
p16="filesrc location=$work/m16.raw ! rawvideoparse format=gray16-le width=$w height=$h"
in8="demosaic-matrix $work/m8.raw --size ${w}x$h --format bayer_rggb8"
in16="demosaic-matrix $work/m16.raw --size ${w}x$h --format bayer_rggb16le"
check "8-bit to BGRx" "$in8" "$p8 ! tavrixdemosaic ! video/x-raw,format=BGRx"
check "8-bit to BGRA" "$in8" "$p8 ! tavrixdemosaic ! video/x-raw,format=BGRA"
check "8-bit to BGR" "$in8 --to RGB3" "$p8 ! tavrixdemosaic ! video/x-raw,format=BGR"
check "8-bit to Y444" "$in8 --to YU8p" "$p8 ! tavrixdemosaic ! video/x-raw,format=Y444"
check "16-bit to BGRA64_LE" "$in16" "$p16 ! tavrixdemosaic ! video/x-raw,format=BGRA64_LE"
check "16-bit to Y444_16LE" "$in16 --to YUGp" "$p16 ! tavrixdemosaic ! video/x-raw,format=Y444_16LE"
check "8-bit edge to BGRx" "demosaic-edge $work/m8.raw --size ${w}x$h --format bayer_rggb8" \
  "$p8 ! tavrixdemosaic method=edge"
check "packed RAW10 to BGRA64_LE" \
  "demosaic-matrix $work/m10p.raw --size ${w}x$h --format bayer_rggb10p" \
  "filesrc location=$work/m10p.raw blocksize=$((w * h * 5 / 4)) ! video/x-bayer,format=rggb10p,width=$w,height=$h,framerate=30/1 ! tavrixdemosaic"

# A module that cannot be found fails the pipeline with the reason.
if TAVRIX_IMG_FILTER_MODULE=$work/none.so gst-launch-1.0 -q $p8 ! tavrixdemosaic ! fakesink \
     >"$work/out" 2>&1; then
  echo "FAIL a missing module: the pipeline ran"; exit 1
fi
grep -q "cannot load the tavrix image-filter module" "$work/out" && grep -q "$work/none.so" "$work/out" ||
  { echo "FAIL a missing module:"; cat "$work/out"; exit 1; }
echo "ok   a missing module is named"
