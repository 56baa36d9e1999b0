// SPDX-License-Identifier: MIT
// tavrixyuv2rgb: planar Y444 (8 or 16 bits) to packed RGB: BGRx, BGRA or
// BGR from 8 bits, 16-bit BGRA64_LE from 16.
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

using namespace tavrix::gst;

// Zeroed GObject memory, so the pool and the vector are held by pointer from init to finalize.
// set_info fills filter and the two codes for transform_frame; threads alone is shared with the
// property functions.
struct GstTavrixYuv2rgb {
  GstVideoFilter parent;
  int threads;  // under the object lock
  image_transform_fn filter;
  uint32_t src_code, dst_code;
  strip_pool* pool;
  std::vector<uint8_t>* staging;
};

struct GstTavrixYuv2rgbClass {
  GstVideoFilterClass parent_class;
};

G_DEFINE_TYPE(GstTavrixYuv2rgb, gst_tavrix_yuv2rgb, GST_TYPE_VIDEO_FILTER)

namespace {

enum { PROP_0, PROP_THREADS };

// Every conversion: source format, destination format and their codes.
struct yuv_pair {
  GstVideoFormat src, dst;
  uint32_t src_code, dst_code;
};

// The order is a preference: transform_caps lists the outputs in table order, which makes BGRx the
// default for Y444. BGRx and BGRA share one code, so the module writes the same bytes for both. No
// row changes the sample depth.
constexpr yuv_pair pairs[] = {
    {GST_VIDEO_FORMAT_Y444, GST_VIDEO_FORMAT_BGRx, TAVRIX_FOURCC_YU8P, TAVRIX_FOURCC_RGB4},
    {GST_VIDEO_FORMAT_Y444, GST_VIDEO_FORMAT_BGRA, TAVRIX_FOURCC_YU8P, TAVRIX_FOURCC_RGB4},
    {GST_VIDEO_FORMAT_Y444, GST_VIDEO_FORMAT_BGR, TAVRIX_FOURCC_YU8P, TAVRIX_FOURCC_RGB3},
    {GST_VIDEO_FORMAT_Y444_16LE, GST_VIDEO_FORMAT_BGRA64_LE, TAVRIX_FOURCC_YUGP, TAVRIX_FOURCC_RGB6},
};

const char* const size_fields =
    ", width = (int) [ 1, max ], height = (int) [ 1, max ], framerate = (fraction) [ 0, max ]";

// Answers, for caps on one pad, what the other pad can carry. Y444 on the sink gives { BGRx, BGRA,
// BGR }, and BGR on the source gives { Y444 }. The returned caps belong to the caller.
GstCaps* transform_caps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps,
                        GstCaps* filter) {
  GstCaps* result = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* in = gst_caps_get_structure(caps, i);
    // Null when the field is missing or holds a list rather than one string. Such a structure then
    // matches all rows of the table, and the exact pair is settled later in set_info.
    const char* format = gst_structure_get_string(in, "format");
    const GstVideoFormat f = format ? gst_video_format_from_string(format) : GST_VIDEO_FORMAT_UNKNOWN;
    GValue list = G_VALUE_INIT;
    gst_value_list_init(&list, 4);
    for (const yuv_pair& p : pairs) {
      const GstVideoFormat here = direction == GST_PAD_SINK ? p.src : p.dst;
      const GstVideoFormat there = direction == GST_PAD_SINK ? p.dst : p.src;
      if (format && here != f) continue;
      // Several rows can lead to the same format: source caps without a format would otherwise
      // list Y444 three times.
      bool seen = false;
      for (guint k = 0; k < gst_value_list_get_size(&list); ++k)
        seen = seen || g_str_equal(g_value_get_string(gst_value_list_get_value(&list, k)),
                                   gst_video_format_to_string(there));
      if (seen) continue;
      GValue v = G_VALUE_INIT;
      g_value_init(&v, G_TYPE_STRING);
      g_value_set_string(&v, gst_video_format_to_string(there));
      gst_value_list_append_and_take_value(&list, &v);
    }
    // A format outside the table contributes nothing. The list has to be released here because no
    // structure takes it over.
    if (gst_value_list_get_size(&list) == 0) {
      g_value_unset(&list);
      continue;
    }
    GstStructure* s = gst_structure_new_empty("video/x-raw");
    // Only these fields pass to the other side. The rest, colorimetry among them, is dropped,
    // since it describes the pixels before the conversion.
    for (const char* field : {"width", "height", "framerate", "pixel-aspect-ratio"})
      if (const GValue* v = gst_structure_get_value(in, field)) gst_structure_set_value(s, field, v);
    gst_structure_take_value(s, "format", &list);
    gst_caps_append_structure(result, s);
  }
  if (filter) {
    // The filter goes first, so its order of preference decides the order of the result.
    GstCaps* both = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(result);
    result = both;
  }
  return result;
}

// Finds the table row, then applies one check after another; a failed check clears pair and sets
// why, so all refusals leave through the single error below.
gboolean set_info(GstVideoFilter* vf, GstCaps*, GstVideoInfo* in_info, GstCaps*,
                  GstVideoInfo* out_info) {
  auto* self = reinterpret_cast<GstTavrixYuv2rgb*>(vf);
  const yuv_pair* pair = nullptr;
  for (const yuv_pair& p : pairs)
    if (p.src == GST_VIDEO_INFO_FORMAT(in_info) && p.dst == GST_VIDEO_INFO_FORMAT(out_info)) pair = &p;
  std::string why = "no conversion between these formats";
  if (pair && (GST_VIDEO_INFO_WIDTH(in_info) != GST_VIDEO_INFO_WIDTH(out_info) ||
               GST_VIDEO_INFO_HEIGHT(in_info) != GST_VIDEO_INFO_HEIGHT(out_info))) {
    why = "the output must keep the input's size";
    pair = nullptr;
  }
  // Cleared before the lookup, so refused caps do not leave the filter of earlier caps behind.
  self->filter = nullptr;
  // The module forms line offsets in 32 bits.
  if (pair && GST_VIDEO_INFO_SIZE(out_info) > G_MAXINT32) {
    why = "frames of 2 GiB and more are not converted";
    pair = nullptr;
  }
  if (pair) {
    const int w = GST_VIDEO_INFO_WIDTH(in_info), h = GST_VIDEO_INFO_HEIGHT(in_info);
    // The strides are those of the default layout; transform_frame takes the real ones from each
    // mapped frame.
    const image_type src{pair->src_code, w, h, int32_t(GST_VIDEO_INFO_PLANE_STRIDE(in_info, 0))};
    const image_type dst{pair->dst_code, w, h, int32_t(GST_VIDEO_INFO_PLANE_STRIDE(out_info, 0))};
    self->filter = reinterpret_cast<image_transform_fn>(
        two_image_filter(TAVRIX_FAMILY_IMAGE_TRANSFORM, dst, src, &why));
    self->src_code = pair->src_code;
    self->dst_code = pair->dst_code;
  }
  if (!pair || !self->filter) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("tavrixyuv2rgb cannot convert these caps"),
                      ("%s", why.c_str()));
    return FALSE;
  }
  return TRUE;
}

// Describes both mapped frames as module records, cuts them into matching strips and converts
// these in parallel. run returns only when the strips are done, so the records on this stack frame
// outlive the tasks that refer to them.
GstFlowReturn transform_frame(GstVideoFilter* vf, GstVideoFrame* in, GstVideoFrame* out) {
  auto* self = reinterpret_cast<GstTavrixYuv2rgb*>(vf);
  GST_OBJECT_LOCK(self);
  const int wanted = self->threads;
  GST_OBJECT_UNLOCK(self);
  image_buffer src{};
  // A false result means the planes cannot be described in place as one record, so the samples are
  // copied into the element's staging vector and converted from there.
  if (!planar_record(*in, self->src_code, &src)) {
    src = staging_record(*in, self->src_code, *self->staging);
    copy_frame_to_staging(*in, src);
  }
  image_buffer dst = packed_record(*out, self->dst_code);
  const int threads = wanted > 0 ? wanted : int(std::max(1u, std::thread::hardware_concurrency()));
  const std::vector<strip> strips = plan_strips(src.height, threads, 1, 1);  // lines are independent
  self->pool->run(int(strips.size()), [&](int i) {
    const strip s = strips[size_t(i)];
    // Source and destination are cut at the same lines, so each task writes its own part of the
    // output. The record is a local copy, which lets tasks run without sharing one.
    image_buffer d = strip_of(dst, s.first, s.end, TAVRIX_IMAGE_FLAG_TOP_DOWN);
    const image_buffer b = strip_of(src, s.first, s.end, 0);
    self->filter(&d, &b);
  });
  return GST_FLOW_OK;
}

// The pool has to be in the query before the parent runs, because the parent settles the
// allocation from what the query holds.
gboolean decide_allocation(GstBaseTransform* trans, GstQuery* query) {
  offer_video_pool(query);
  return GST_BASE_TRANSFORM_CLASS(gst_tavrix_yuv2rgb_parent_class)->decide_allocation(trans, query);
}

// An unknown id is reported before the lock is taken. A new count is picked up by the next frame,
// and no other state depends on it.
void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<GstTavrixYuv2rgb*>(object);
  if (id != PROP_THREADS) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(self);
  self->threads = g_value_get_int(value);
  GST_OBJECT_UNLOCK(self);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<GstTavrixYuv2rgb*>(object);
  if (id != PROP_THREADS) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(self);
  g_value_set_int(value, self->threads);
  GST_OBJECT_UNLOCK(self);
}

// Frees what init made and then chains up, which must come last as it ends the instance.
void finalize(GObject* object) {
  auto* self = reinterpret_cast<GstTavrixYuv2rgb*>(object);
  delete self->pool;
  delete self->staging;
  G_OBJECT_CLASS(gst_tavrix_yuv2rgb_parent_class)->finalize(object);
}

}  // namespace

static void gst_tavrix_yuv2rgb_class_init(GstTavrixYuv2rgbClass* klass) {
  auto* oc = G_OBJECT_CLASS(klass);
  oc->set_property = set_property;
  oc->get_property = get_property;
  oc->finalize = finalize;
  g_object_class_install_property(
      oc, PROP_THREADS,
      g_param_spec_int("threads", "Threads",
                       "Horizontal strips converted concurrently; 0: one per processor", 0, 256, 1,
                       GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                   GST_PARAM_MUTABLE_PLAYING)));
  auto* ec = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(
      ec, "tavrix YUV to RGB", "Filter/Converter/Video",
      "Planar Y444 (8 or 16 bits) to packed RGB by the tavrix module", "tavrix developers");
  // Built as std::string to join the shared size fields; GStreamer has parsed the text before the
  // strings go out of scope. The formats must match the pairs table, which holds the combinations
  // that really work.
  const std::string sink = std::string("video/x-raw, format = (string) { Y444, Y444_16LE }") + size_fields;
  const std::string src =
      std::string("video/x-raw, format = (string) { BGRx, BGRA, BGR, BGRA64_LE }") + size_fields;
  GstCaps* sink_caps = gst_caps_from_string(sink.c_str());
  GstCaps* src_caps = gst_caps_from_string(src.c_str());
  gst_element_class_add_pad_template(ec, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sink_caps));
  gst_element_class_add_pad_template(ec, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, src_caps));
  // The templates keep their own references.
  gst_caps_unref(sink_caps);
  gst_caps_unref(src_caps);
  GST_BASE_TRANSFORM_CLASS(klass)->transform_caps = transform_caps;
  GST_BASE_TRANSFORM_CLASS(klass)->passthrough_on_same_caps = FALSE;
  GST_BASE_TRANSFORM_CLASS(klass)->decide_allocation = decide_allocation;
  GST_BASE_TRANSFORM_CLASS(klass)->start = tavrix_start_with_module;
  auto* vc = GST_VIDEO_FILTER_CLASS(klass);
  // GstVideoFilter parses the caps and maps the frames itself, so these two hooks receive ready
  // GstVideoInfo and GstVideoFrame values.
  vc->set_info = set_info;
  vc->transform_frame = transform_frame;
}

// threads must equal the default in the property's spec, which GObject does not apply by itself.
// The vector starts empty and is filled only when a frame needs staging.
static void gst_tavrix_yuv2rgb_init(GstTavrixYuv2rgb* self) {
  self->threads = 1;
  self->filter = nullptr;
  self->src_code = self->dst_code = 0;
  self->pool = new strip_pool();
  self->staging = new std::vector<uint8_t>();
}

// GST_RANK_NONE keeps autoplugging from choosing the element; a pipeline has to name it.
gboolean tavrix_yuv2rgb_register(GstPlugin* plugin) {
  return gst_element_register(plugin, "tavrixyuv2rgb", GST_RANK_NONE, gst_tavrix_yuv2rgb_get_type());
}
