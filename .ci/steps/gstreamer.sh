#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed GStreamer plugin as a user meets it: install into a
# temporary prefix and move the tree elsewhere (the plugin finds the module
# one folder above itself, wherever the tree lies), then gst-inspect-1.0
# the plugin through GST_PLUGIN_PATH and run a gst-launch-1.0 line whose
# bytes must equal the installed tavrix-filter's.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-ci
[ -f "$build/gst/libgsttavrix.so" ] || scripts/test.sh "$build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
plugin=$(find "$work/moved" -name libgsttavrix.so)
[ -n "$plugin" ] || { echo "cmake --install put no libgsttavrix.so"; exit 1; }
case "$plugin" in
  */gstreamer-1.0/libgsttavrix.so) ;;
  *) echo "the plugin is not in a gstreamer-1.0 folder: $plugin"; exit 1 ;;
esac
export GST_PLUGIN_PATH=$(dirname "$plugin") GST_REGISTRY=$work/registry.bin
unset TAVRIX_IMG_FILTER_MODULE

echo "-- gst-inspect-1.0 of the installed plugin"
gst-inspect-1.0 tavrix | grep -q "Filename *$plugin" ||
  { gst-inspect-1.0 tavrix; echo "gst-inspect-1.0 does not find the installed plugin"; exit 1; }

echo "-- a pipeline of the installed plugin against the installed tavrix-filter"
head -c $((640 * 480 * 2)) /dev/urandom >"$work/frame.raw"
"$work/moved/bin/tavrix-filter" demosaic-matrix "$work/frame.raw" "$work/want.raw" \
  --size 640x480 --format bayer_grbg16le --saturation 1.3 >/dev/null
gst-launch-1.0 -q filesrc location="$work/frame.raw" ! \
  rawvideoparse format=gray16-le width=640 height=480 ! \
  tavrixdemosaic bayer=grbg saturation=1.3 ! filesink location="$work/got.raw"
cmp "$work/want.raw" "$work/got.raw"
echo "the installed plugin gives tavrix-filter's bytes"
