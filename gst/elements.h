// SPDX-License-Identifier: MIT
// The plugin's elements, registered by plugin.cc.
#pragma once

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

gboolean tavrix_demosaic_register(GstPlugin* plugin);
gboolean tavrix_tonemap_register(GstPlugin* plugin);
gboolean tavrix_sharpen_register(GstPlugin* plugin);
gboolean tavrix_yuv2rgb_register(GstPlugin* plugin);

// Every element's start: loads the module (once per process), or posts
// an error saying why it cannot and fails the state change.
gboolean tavrix_start_with_module(GstBaseTransform* trans);
