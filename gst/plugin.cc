// SPDX-License-Identifier: MIT
// The tavrix GStreamer plugin: elements over the tavrix image-filter module,
// which they load at run time as every host does.
#include <string>

#include "elements.h"
#include "module_loader.h"
#include "tavrix/img_filter.h"

#define PACKAGE "tavrix"

gboolean tavrix_start_with_module(GstBaseTransform* trans) {
  std::string why;
  if (tavrix::gst::load_module(&why)) return TRUE;
  GST_ELEMENT_ERROR(trans, LIBRARY, INIT, ("cannot load the tavrix image-filter module"),
                    ("%s", why.c_str()));
  return FALSE;
}

namespace {

gboolean plugin_init(GstPlugin* plugin) {
  return tavrix_demosaic_register(plugin) && tavrix_tonemap_register(plugin) &&
         tavrix_sharpen_register(plugin) && tavrix_yuv2rgb_register(plugin);
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tavrix,
                  "Camera imaging elements over the tavrix image-filter module", plugin_init,
                  TAVRIX_IMG_FILTER_VERSION_STRING, "MIT/X11", "tavrix", "tavrix_img_filter")
