// SPDX-License-Identifier: MIT
// The tavrix GStreamer plugin: elements over the tavrix image-filter module,
// which they load at run time as every host does.
#include "elements.h"
#include "tavrix/img_filter.h"

#define PACKAGE "tavrix"

namespace {

gboolean plugin_init(GstPlugin* plugin) {
  return tavrix_demosaic_register(plugin) && tavrix_tonemap_register(plugin) &&
         tavrix_sharpen_register(plugin) && tavrix_yuv2rgb_register(plugin);
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tavrix,
                  "Camera imaging elements over the tavrix image-filter module", plugin_init,
                  TAVRIX_IMG_FILTER_VERSION_STRING, "MIT/X11", "tavrix", "tavrix_img_filter")
