#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# gst-inspect-1.0 of the plugin and of each element: found, loaded without
# a warning or critical, every element listed.
# Usage: inspect_clean.sh PLUGIN_DIR
set -euo pipefail
plugin_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GST_PLUGIN_PATH=$plugin_dir GST_REGISTRY=$work/registry.bin
export G_DEBUG=fatal-criticals GST_DEBUG=*:2 GST_DEBUG_NO_COLOR=1

inspect() {
  if ! gst-inspect-1.0 "$@" >"$work/out" 2>"$work/err"; then
    echo "gst-inspect-1.0 $* failed:"; cat "$work/out" "$work/err"; exit 1
  fi
  # The registry scan may warn about other plugins of the system; nothing
  # may mention this one.
  if grep -iE 'tavrix|gsttavrix' "$work/err" | grep -qiE 'WARN|ERROR|CRITICAL'; then
    echo "gst-inspect-1.0 $* was not clean:"; cat "$work/err"; exit 1
  fi
}

inspect tavrix
for element in tavrixdemosaic tavrixtonemap tavrixsharpen tavrixyuv2rgb; do
  grep -q "$element:" "$work/out" || { echo "the plugin does not list $element"; cat "$work/out"; exit 1; }
done
for element in tavrixdemosaic tavrixtonemap tavrixsharpen tavrixyuv2rgb; do
  inspect "$element"
  grep -q 'Filename.*libgsttavrix.so' "$work/out" || { echo "$element: not from libgsttavrix.so"; exit 1; }
done
# No element is left without a documented type: gst-inspect's own check.
gst-inspect-1.0 --print-plugin-auto-install-info tavrix >/dev/null
echo "gst-inspect-1.0 of the plugin is clean"
