// SPDX-License-Identifier: MIT
// The plugin's elements, registered by plugin.cc.
#pragma once

#include <gst/gst.h>

gboolean tavrix_demosaic_register(GstPlugin* plugin);
gboolean tavrix_tonemap_register(GstPlugin* plugin);
gboolean tavrix_sharpen_register(GstPlugin* plugin);
gboolean tavrix_yuv2rgb_register(GstPlugin* plugin);
