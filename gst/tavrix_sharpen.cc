// SPDX-License-Identifier: MIT
// tavrixsharpen: sharpness and denoise of 16-bit grey and Y444 16-bit
// frames. Luma is pulled towards the 5x5 mean in flat areas and sharpened
// at edges; the chroma of Y444 is smoothed or copied.
#include "elements.h"

#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "module_loader.h"
#include "strips.h"
#include "video_records.h"

namespace tavrix::gst {
namespace {

// The defaults leave sharpness and denoise at zero and use one thread. set_property may change a
// value while frames flow, so transform_frame copies the whole struct once per frame.
struct sharpen_settings {
  int sharpness = 0, denoise = 0;  // tavrix-filter's defaults: neither
  int threads = 1;
};

}  // namespace
}  // namespace tavrix::gst

using namespace tavrix::gst;

// GObject allocates this struct as raw zeroed memory and runs no C++ constructor or destructor on
// it. The pool and the vectors are therefore held by pointer, created in gst_tavrix_sharpen_init
// and deleted in finalize.
struct GstTavrixSharpen {
  GstVideoFilter parent;
  sharpen_settings settings;  // under the object lock
  // Chosen by set_info for the negotiated format and size; null before that and after a failed
  // negotiation.
  sharpness_denoise_fn filter;
  uint32_t fourcc;
  strip_pool* pool;
  std::vector<uint8_t>* staging;  // [0] source, [1] destination planes
};

struct GstTavrixSharpenClass {
  GstVideoFilterClass parent_class;
};

// The macro declares static init and class_init functions at global scope and defines
// gst_tavrix_sharpen_parent_class, which the overrides use to chain up. That is why those two
// functions stand outside the unnamed namespace.
G_DEFINE_TYPE(GstTavrixSharpen, gst_tavrix_sharpen, GST_TYPE_VIDEO_FILTER)

namespace {

enum { PROP_0, PROP_SHARPNESS, PROP_DENOISE, PROP_THREADS };

const char* const caps_text =
    "video/x-raw, format = (string) { GRAY16_LE, Y444_16LE }, width = (int) [ 1, max ], "
    "height = (int) [ 1, max ], framerate = (fraction) [ 0, max ]";

// Only the input info is read, since both pads carry the same format and size. Returning FALSE
// refuses the caps, so transform_frame can call the filter without a null check.
gboolean set_info(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in_info, GstCaps*,
                  GstVideoInfo*) {
  auto* self = reinterpret_cast<GstTavrixSharpen*>(filter);
  const bool planar = GST_VIDEO_INFO_FORMAT(in_info) == GST_VIDEO_FORMAT_Y444_16LE;
  self->fourcc = planar ? TAVRIX_FOURCC_YUGP : TAVRIX_FOURCC_Y16;
  // This text is reported when the size test below fails; otherwise two_image_filter is given the
  // string to fill in.
  std::string why = "frames of 2 GiB and more are not converted";
  // Cleared first, so that a failed renegotiation does not leave the filter of the previous caps
  // in place.
  self->filter = nullptr;
  // The module forms line offsets in 32 bits.
  if (int64_t(GST_VIDEO_INFO_WIDTH(in_info)) * 2 * GST_VIDEO_INFO_HEIGHT(in_info) <= G_MAXINT32) {
    // The test counts the bytes of one plane in 64 bits: 32768x32768 gives 2147483648 and is
    // refused, 32767x32768 gives 2147418112 and passes. It also keeps the int product width * 2
    // from overflowing here.
    const image_type t{self->fourcc, GST_VIDEO_INFO_WIDTH(in_info), GST_VIDEO_INFO_HEIGHT(in_info),
                       GST_VIDEO_INFO_WIDTH(in_info) * 2};
    self->filter = reinterpret_cast<sharpness_denoise_fn>(
        two_image_filter(TAVRIX_FAMILY_SHARPNESS_DENOISE, t, t, &why));
  }
  if (!self->filter) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("tavrixsharpen cannot convert these caps"),
                      ("%s", why.c_str()));
    return FALSE;
  }
  return TRUE;
}

GstFlowReturn transform_frame(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out) {
  auto* self = reinterpret_cast<GstTavrixSharpen*>(filter);
  GST_OBJECT_LOCK(self);
  // One copy gives all strips of the frame the same levels, and the lock is not held during
  // filtering. A change made meanwhile applies from the next frame.
  const sharpen_settings s = self->settings;
  GST_OBJECT_UNLOCK(self);
  image_buffer src{}, dst{};
  const bool planar = self->fourcc == TAVRIX_FOURCC_YUGP;
  bool staged_out = false;
  if (!planar) {
    src = packed_record(*in, self->fourcc);
    dst = packed_record(*out, self->fourcc);
  } else {
    // If planar_record cannot describe the frame's planes, the source is copied to staging before
    // filtering.
    if (!planar_record(*in, self->fourcc, &src)) {
      src = staging_record(*in, self->fourcc, self->staging[0]);
      copy_frame_to_staging(*in, src);
    }
    // A staged destination needs no copy in, only a copy back once all strips are written.
    if (!planar_record(*out, self->fourcc, &dst)) {
      dst = staging_record(*out, self->fourcc, self->staging[1]);
      staged_out = true;
    }
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const int threads = s.threads > 0 ? s.threads : int(std::max(1u, std::thread::hardware_concurrency()));
  // Chroma planes of fewer lines than the box mean needs are copied rather
  // than smoothed, so planar strips keep at least that many lines.
  const std::vector<strip> strips =
      plan_strips(src.height, threads, 1,
                  planar ? TAVRIX_SHARPNESS_CHROMA_MIN_HEIGHT : TAVRIX_SHARPNESS_MIN_HEIGHT);
  // The lambda captures locals by reference and the copy back follows directly, so run must not
  // return before the last strip is done.
  self->pool->run(int(strips.size()), [&](int i) {
    const strip st = strips[size_t(i)];
    image_buffer d = strip_of(dst, st.first, st.end, 0);
    // A 5x5 mean on the first or last line of a strip reaches two lines beyond it. The flags,
    // worked out from the strip and the full height, go with the source; the destination gets 0.
    const image_buffer b = strip_of(src, st.first, st.end, continuation_flags(st, src.height));
    self->filter(&d, &b, s.sharpness, s.denoise);
  });
  if (staged_out) copy_staging_to_frame(dst, *out);
  return GST_FLOW_OK;
}

// The pool is offered before chaining up, because the parent settles the allocation from what the
// query then holds.
gboolean decide_allocation(GstBaseTransform* trans, GstQuery* query) {
  offer_video_pool(query);
  return GST_BASE_TRANSFORM_CLASS(gst_tavrix_sharpen_parent_class)->decide_allocation(trans, query);
}

// GObject checks values against the ranges in class_init before this call, so none are checked
// here. It may run on an application thread during streaming, hence the lock.
void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<GstTavrixSharpen*>(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_SHARPNESS: self->settings.sharpness = g_value_get_int(value); break;
    case PROP_DENOISE: self->settings.denoise = g_value_get_int(value); break;
    case PROP_THREADS: self->settings.threads = g_value_get_int(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<GstTavrixSharpen*>(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_SHARPNESS: g_value_set_int(value, self->settings.sharpness); break;
    case PROP_DENOISE: g_value_set_int(value, self->settings.denoise); break;
    case PROP_THREADS: g_value_set_int(value, self->settings.threads); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

// The parent's finalize comes last, as self must stay valid until its own members are freed.
void finalize(GObject* object) {
  auto* self = reinterpret_cast<GstTavrixSharpen*>(object);
  delete self->pool;
  delete[] self->staging;
  G_OBJECT_CLASS(gst_tavrix_sharpen_parent_class)->finalize(object);
}

}  // namespace

static void gst_tavrix_sharpen_class_init(GstTavrixSharpenClass* klass) {
  auto* oc = G_OBJECT_CLASS(klass);
  oc->set_property = set_property;
  oc->get_property = get_property;
  oc->finalize = finalize;
  // GObject keeps the string pointers without copying, which suits literals. Changes while playing
  // work because each frame reads the settings anew.
  const auto flags =
      GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property(
      oc, PROP_SHARPNESS,
      g_param_spec_int("sharpness", "Sharpness", "Sharpening level (0: none)", 0, 14, 0, flags));
  g_object_class_install_property(
      oc, PROP_DENOISE,
      g_param_spec_int("denoise", "Denoise",
                       "Denoise level (0: none); -1 smooths the chroma of Y444 only", -1, 25, 0,
                       flags));
  g_object_class_install_property(
      oc, PROP_THREADS,
      g_param_spec_int("threads", "Threads",
                       "Horizontal strips converted concurrently (equal to one call); 0: one per "
                       "processor",
                       0, 256, 1, flags));
  auto* ec = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(
      ec, "tavrix sharpen", "Filter/Effect/Video",
      "Sharpness and denoise of 16-bit grey and Y444 16-bit frames by the tavrix module",
      "tavrix developers");
  GstCaps* caps = gst_caps_from_string(caps_text);
  gst_element_class_add_pad_template(ec, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
  gst_element_class_add_pad_template(ec, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
  // Each pad template holds its own reference, so the one from gst_caps_from_string is dropped
  // here.
  gst_caps_unref(caps);
  GST_BASE_TRANSFORM_CLASS(klass)->decide_allocation = decide_allocation;
  // start runs before caps are negotiated, thus ahead of the filter lookup in set_info.
  GST_BASE_TRANSFORM_CLASS(klass)->start = tavrix_start_with_module;
  auto* vc = GST_VIDEO_FILTER_CLASS(klass);
  vc->set_info = set_info;
  vc->transform_frame = transform_frame;
  // Input and output caps are equal here, so TRUE would pass buffers through without filtering.
  GST_BASE_TRANSFORM_CLASS(klass)->passthrough_on_same_caps = FALSE;
}

static void gst_tavrix_sharpen_init(GstTavrixSharpen* self) {
  self->settings = sharpen_settings();
  self->filter = nullptr;
  self->fourcc = 0;
  self->pool = new strip_pool();
  // Both vectors start empty; the array form must match the delete[] in finalize.
  self->staging = new std::vector<uint8_t>[2];
}

// With rank NONE, autoplugging does not pick the element; a pipeline has to name it.
gboolean tavrix_sharpen_register(GstPlugin* plugin) {
  return gst_element_register(plugin, "tavrixsharpen", GST_RANK_NONE, gst_tavrix_sharpen_get_type());
}
