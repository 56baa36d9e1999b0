#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Frames per second of the GStreamer plugin's elements beside GStreamer's
# own elements (bayer2rgb, videobalance, videoconvert), one run, cases
# interleaved; prints a Markdown table. Needs Debian's gstreamer1.0-plugins-bad
# for bayer2rgb and -good for videobalance.
# Usage: scripts/gst_benchmarks.sh [build-dir] [--frames N] [--repeat R] [--filter TEXT]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build=$1; shift; fi
jobs=${TAVRIX_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ -d "$build" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target tavrix_gst_frame_rates gsttavrix >/dev/null
registry=$(mktemp)
trap 'rm -f "$registry"' EXIT
GST_PLUGIN_PATH="$build/gst" GST_REGISTRY=$registry "$build/gst/tavrix_gst_frame_rates" "$@"
