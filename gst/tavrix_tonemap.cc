// SPDX-License-Identifier: MIT
// tavrixtonemap: photoreceptor tone mapping of 16-bit grey frames and
// 16-bit Bayer mosaics, in place. The tone curve is cached in state records
// kept for the whole stream, so it is built once and rebuilt only when a
// curve parameter changes.
//
// Strips: on a mosaic each line's adaptation reads the line below it, so a
// strip converted on its own would give its last line the wrong partner
// while the next strip rewrites that partner. Every strip but the last is
// converted as it is and its last line is then redone from a three-line
// window (the line above, itself and the next strip's first line) copied
// before any strip starts; the window's other lines are discarded. Grey
// tone mapping maps each pixel alone. Each strip has its own state and
// scratch buffer, since calls sharing a state must not overlap.
#include "elements.h"

#include <gst/base/gstbasetransform.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "module_loader.h"
#include "mosaic_input.h"
#include "strips.h"

namespace tavrix::gst {
namespace {

// What the properties write and transform_ip copies once per frame. These initial values, not the
// defaults in class_init's property table, are what a new element runs with, because GObject does
// not apply a default unless the property is a construct one. Keep both places equal.
struct tonemap_settings {
  tonemapping_params params{0, 0, 0, 0.5f, 2, 0};  // tavrix-filter's defaults
  int threads = 1;
};

// Everything that depends on the negotiated caps. set_caps builds a fresh record and swaps it in
// whole, transform_ip uses it and stop drops it, so no state record outlives the width it was
// sized for.
struct tonemap_stream {
  uint32_t fourcc = 0;  // "Y16 " or a 16-bit Bayer code
  bool mosaic = false;
  int width = 0, height = 0;
  GstVideoInfo grey_info;
  tonemapping_fn filter = nullptr;
  // The count last asked for, not the number of strips obtained. A low frame may give fewer strips
  // than threads, and comparing with strips.size() would then plan again, and lose the curves, on
  // each frame.
  int planned_threads = 0;
  std::vector<strip> strips;
  std::vector<std::unique_ptr<tonemapping_state>> states;
  std::vector<std::vector<uint8_t>> scratch;
  // Entry i belongs to the boundary between strips i and i + 1, so a mosaic has one window fewer
  // than strips and a grey frame has none.
  std::vector<std::vector<uint8_t>> windows;  // three lines each

  // Runs before each frame and returns at once unless the thread count changed. The initial 0
  // never matches, as transform_ip passes at least 1, so the first frame makes the plan. strips,
  // states and scratch stay parallel: index i is one task's share.
  void plan(int threads) {
    if (threads == planned_threads) return;
    planned_threads = threads;
    // A mosaic is cut on even lines only, so each strip starts on the same row of the 2x2 Bayer
    // tile as the frame and can be converted under the frame's own fourcc.
    strips = plan_strips(height, threads, mosaic ? 2 : 1, TAVRIX_TONEMAPPING_MIN_HEIGHT);
    states.clear();
    scratch.clear();
    windows.clear();
    for (size_t i = 0; i < strips.size(); ++i) {
      // Held by pointer, so a record stays at its address while the vector grows.
      states.push_back(std::make_unique<tonemapping_state>());
      tavrix_tonemapping_state_init(states.back().get());  // the first call builds the curve
      scratch.emplace_back(size_t(256) * size_t(width));
      if (mosaic && i + 1 < strips.size()) windows.emplace_back(size_t(3) * size_t(width) * 2);
    }
  }
};

}  // namespace
}  // namespace tavrix::gst

using namespace tavrix::gst;

// GObject allocates this as zeroed memory and runs no C++ constructors, so the C++ members are
// pointers, made in init and deleted in finalize. The parent must come first for the casts to
// work. settings is shared with threads that set properties and is guarded by the object lock;
// stream is not.
struct GstTavrixTonemap {
  GstBaseTransform parent;
  tonemap_settings* settings;
  tonemap_stream* stream;
  strip_pool* pool;
};

struct GstTavrixTonemapClass {
  GstBaseTransformClass parent_class;
};

// Defines the get_type function and the parent_class pointer that the overrides chain up through.
// It expects the _init and _class_init functions below under exactly these names.
G_DEFINE_TYPE(GstTavrixTonemap, gst_tavrix_tonemap, GST_TYPE_BASE_TRANSFORM)

namespace {

// GObject reserves property id 0, so the real ids start at 1.
enum {
  PROP_0,
  PROP_INTENSITY,
  PROP_GLOBAL_MIX,
  PROP_GLOBAL_LEVEL,
  PROP_CONTRAST,
  PROP_GAIN,
  PROP_OFFSET,
  PROP_THREADS,
};

// Used for both pads, as the conversion keeps the format. Rules that caps cannot express here,
// such as even mosaic sizes, are left to set_caps.
const char* const caps_text =
    "video/x-raw, format = (string) GRAY16_LE, width = (int) [ 1, max ], height = (int) [ 1, max ], "
    "framerate = (fraction) [ 0, max ]; "
    "video/x-bayer, format = (string) { rggb16le, grbg16le, gbrg16le, bggr16le }, "
    "width = (int) [ 1, max ], height = (int) [ 1, max ], framerate = (fraction) [ 0, max ]";

// Returns false so that set_caps can report and leave in one statement. The reason passes through
// "%s", so a percent sign in it is not read as a format.
bool refuse(GstTavrixTonemap* self, const std::string& why) {
  GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("tavrixtonemap cannot convert these caps"),
                    ("%s", why.c_str()));
  return false;
}

// Counterpart of refuse for a single frame: it posts in the STREAM domain and returns the flow
// value that ends the stream.
GstFlowReturn frame_error(GstTavrixTonemap* self, const std::string& why) {
  GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("tavrixtonemap cannot convert this frame"),
                    ("%s", why.c_str()));
  return GST_FLOW_ERROR;
}

// Fills a record on the side and installs it only when each check has passed; a refusal frees the
// new record and leaves self->stream as it was.
gboolean set_caps(GstBaseTransform* trans, GstCaps* incaps, GstCaps*) {
  auto* self = reinterpret_cast<GstTavrixTonemap*>(trans);
  auto st = std::make_unique<tonemap_stream>();
  const GstStructure* s = gst_caps_get_structure(incaps, 0);
  if (gst_structure_has_name(s, "video/x-raw")) {
    if (!gst_video_info_from_caps(&st->grey_info, incaps))
      return refuse(self, "cannot parse the caps");
    st->fourcc = TAVRIX_FOURCC_Y16;
    st->width = GST_VIDEO_INFO_WIDTH(&st->grey_info);
    st->height = GST_VIDEO_INFO_HEIGHT(&st->grey_info);
  } else {
    const char* format = gst_structure_get_string(s, "format");
    const mosaic_format* f = format ? find_mosaic_format(format) : nullptr;
    // Covers a missing format string and an unknown one too, since f is null in both cases.
    if (!f || f->bits != 16 || f->packed) return refuse(self, "tone mapping takes 16-bit mosaics");
    if (!gst_structure_get_int(s, "width", &st->width) ||
        !gst_structure_get_int(s, "height", &st->height))
      return refuse(self, "the caps lack a width or height");
    if (st->width % 2 || st->height % 2)
      return refuse(self, "a Bayer mosaic needs an even width and height");
    st->fourcc = bayer_code(f->layout, 2);
    st->mosaic = true;
  }
  // The module forms line offsets in 32 bits.
  if (int64_t(st->width) * 2 * st->height > G_MAXINT32)
    return refuse(self, "frames of 2 GiB and more are not converted");
  // Describes tight lines, 256 bytes for a width of 128. The real stride is known only per buffer,
  // and transform_ip puts it into the image it hands to the filter.
  const image_type type{st->fourcc, st->width, st->height, st->width * 2};
  std::string why;
  st->filter = reinterpret_cast<tonemapping_fn>(
      in_place_filter(TAVRIX_FAMILY_TONEMAPPING, type, &why));
  if (!st->filter) return refuse(self, why);
  delete self->stream;
  self->stream = st.release();
  return TRUE;
}

// Tells the base class how many bytes one frame takes. Grey frames use GStreamer's own layout,
// whose lines are rounded up to 4 bytes (63 pixels take 128), while mosaic lines are counted
// tight: 64x32 gives 4096.
gboolean get_unit_size(GstBaseTransform*, GstCaps* caps, gsize* size) {
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  int width = 0, height = 0;
  if (gst_structure_has_name(s, "video/x-raw")) {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) return FALSE;
    *size = GST_VIDEO_INFO_SIZE(&info);
    return TRUE;
  }
  if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height))
    return FALSE;
  *size = gsize(width) * 2 * gsize(height);
  return TRUE;
}

// Announces that video metas are understood, so upstream may send padded lines or an offset;
// transform_ip reads both from the meta.
gboolean propose_allocation(GstBaseTransform* trans, GstQuery* decide, GstQuery* query) {
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return GST_BASE_TRANSFORM_CLASS(gst_tavrix_tonemap_parent_class)
      ->propose_allocation(trans, decide, query);
}

void run_strips(GstTavrixTonemap* self, tonemap_stream& st, const image_buffer& image,
                const tonemapping_params& params) {
  const size_t line = size_t(st.width) * 2;
  auto line_at = [&](int y) { return image.data + ptrdiff_t(y) * image.pitch; };
  for (size_t i = 0; i < st.windows.size(); ++i)
    for (int k = 0; k < 3; ++k)
      std::memcpy(st.windows[i].data() + size_t(k) * line, line_at(st.strips[i].end - 2 + k), line);
  self->pool->run(int(st.strips.size()), [&](int i) {
    const strip s = st.strips[size_t(i)];
    tonemapping_state* state = st.states[size_t(i)].get();
    std::vector<uint8_t>& work = st.scratch[size_t(i)];
    // Keeps the fourcc, width and pitch of the whole frame; only the start and the height differ.
    image_buffer body = image;
    body.data = line_at(s.first);
    body.height = s.end - s.first;
    st.filter(&body, &params, state, work.data(), work.size());
    if (size_t(i) < st.windows.size()) {
      image_buffer window = image;
      window.data = st.windows[size_t(i)].data();
      window.height = 3;
      window.pitch = int32_t(line);
      // Runs after the strip in the same task, so the two calls share the state without
      // overlapping.
      st.filter(&window, &params, state, work.data(), work.size());
      // Must follow the strip's own conversion, which has just written this line with the wrong
      // partner. Only a line of this strip is written, so tasks never touch each other's lines.
      std::memcpy(line_at(s.end - 1), window.data + line, line);
    }
  });
}

// Takes one copy of the settings under the lock, so a property set meanwhile affects the next
// frame and not half of this one, and the lock is not held during the conversion.
GstFlowReturn transform_ip(GstBaseTransform* trans, GstBuffer* buffer) {
  auto* self = reinterpret_cast<GstTavrixTonemap*>(trans);
  tonemap_stream* st = self->stream;
  if (!st) return GST_FLOW_NOT_NEGOTIATED;
  GST_OBJECT_LOCK(self);
  const tonemap_settings settings = *self->settings;
  GST_OBJECT_UNLOCK(self);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  st->plan(settings.threads > 0 ? settings.threads
                                : int(std::max(1u, std::thread::hardware_concurrency())));

  image_buffer image{st->fourcc, st->width, st->height, 0, {0}, nullptr, 0, 0};
  if (!st->mosaic) {
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &st->grey_info, buffer, GST_MAP_READWRITE))
      return frame_error(self, "cannot map the frame");
    image.data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    image.pitch = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    run_strips(self, *st, image, settings.params);
    gst_video_frame_unmap(&frame);
    return GST_FLOW_OK;
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE))
    return frame_error(self, "cannot map the buffer");
  // Without a meta the lines are tight and start at byte 0. The sums are made in 64 bits so that a
  // large offset or stride cannot wrap.
  int64_t offset = 0, stride = int64_t(st->width) * 2;
  if (const GstVideoMeta* meta = gst_buffer_get_video_meta(buffer)) {
    offset = int64_t(meta->offset[0]);
    stride = meta->stride[0];
  }
  // The last line needs its pixels only, not its padding. For 64x32 with a stride of 168 that is
  // 168 * 31 + 128 = 5336 bytes.
  const int64_t needed = offset + stride * (st->height - 1) + int64_t(st->width) * 2;
  // The first test also turns away a zero or negative stride.
  if (stride < int64_t(st->width) * 2 || int64_t(map.size) < needed) {
    gst_buffer_unmap(buffer, &map);
    return frame_error(self, "a buffer of " + std::to_string(map.size) + " bytes holds no " +
                                 std::to_string(st->width) + "x" + std::to_string(st->height) +
                                 " 16-bit mosaic");
  }
  image.data = map.data + offset;
  image.pitch = int32_t(stride);
  run_strips(self, *st, image, settings.params);
  gst_buffer_unmap(buffer, &map);
  return GST_FLOW_OK;
}

// Clears the pointer as well, so finalize does not delete it again and a buffer that comes before
// new caps gets NOT_NEGOTIATED. Settings and pool survive a restart.
gboolean stop(GstBaseTransform* trans) {
  auto* self = reinterpret_cast<GstTavrixTonemap*>(trans);
  delete self->stream;
  self->stream = nullptr;
  return TRUE;
}

// One mapping for both the setter and the getter. threads is an int and is handled by the callers;
// an unknown id gives null.
float* param_field(tonemap_settings& s, guint id) {
  switch (id) {
    case PROP_INTENSITY: return &s.params.intensity;
    case PROP_GLOBAL_MIX: return &s.params.global_mix;
    case PROP_GLOBAL_LEVEL: return &s.params.global_level;
    case PROP_CONTRAST: return &s.params.contrast;
    case PROP_GAIN: return &s.params.output_gain;
    case PROP_OFFSET: return &s.params.output_offset;
    default: return nullptr;
  }
}

// GObject has already checked the value against the range from class_init. The parameters are kept
// as floats, so 0.1 reads back as the nearest float.
void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<GstTavrixTonemap*>(object);
  GST_OBJECT_LOCK(self);
  if (id == PROP_THREADS)
    self->settings->threads = g_value_get_int(value);
  else if (float* f = param_field(*self->settings, id))
    *f = float(g_value_get_double(value));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  GST_OBJECT_UNLOCK(self);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<GstTavrixTonemap*>(object);
  GST_OBJECT_LOCK(self);
  if (id == PROP_THREADS)
    g_value_set_int(value, self->settings->threads);
  else if (float* f = param_field(*self->settings, id))
    g_value_set_double(value, *f);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  GST_OBJECT_UNLOCK(self);
}

// Chains up last, because the parent's finalize ends the life of the instance.
void finalize(GObject* object) {
  auto* self = reinterpret_cast<GstTavrixTonemap*>(object);
  delete self->pool;
  delete self->stream;
  delete self->settings;
  G_OBJECT_CLASS(gst_tavrix_tonemap_parent_class)->finalize(object);
}

}  // namespace

static void gst_tavrix_tonemap_class_init(GstTavrixTonemapClass* klass) {
  auto* oc = G_OBJECT_CLASS(klass);
  oc->set_property = set_property;
  oc->get_property = get_property;
  oc->finalize = finalize;
  const auto flags =
      GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
  // The strings must be literals: G_PARAM_STATIC_STRINGS makes GObject keep the pointers after
  // this local table is gone.
  const struct {
    guint id;
    const char *name, *nick, *blurb;
    double min, max, def;
  } reals[] = {
      {PROP_INTENSITY, "intensity", "Intensity", "Brightness of the response", -8, 8, 0},
      {PROP_GLOBAL_MIX, "global-mix", "Global mix", "Weight of global-level in the adaptation", 0,
       1, 0},
      {PROP_GLOBAL_LEVEL, "global-level", "Global level",
       "Global adaptation level, 1 = full scale", 0, 1, 0},
      {PROP_CONTRAST, "contrast", "Contrast", "Exponent of the adaptation level", 0, 4, 0.5},
      {PROP_GAIN, "gain", "Gain", "Output gain, 1 = full scale", 0, 16, 2},
      {PROP_OFFSET, "offset", "Offset", "Output offset, 1 = full scale", -1, 1, 0},
  };
  for (const auto& r : reals)
    g_object_class_install_property(
        oc, r.id, g_param_spec_double(r.name, r.nick, r.blurb, r.min, r.max, r.def, flags));
  g_object_class_install_property(
      oc, PROP_THREADS,
      g_param_spec_int("threads", "Threads",
                       "Horizontal strips converted concurrently (equal to one call); 0: one per "
                       "processor",
                       0, 256, 1, flags));

  auto* ec = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(
      ec, "tavrix tone mapping", "Filter/Effect/Video",
      "Photoreceptor tone mapping of 16-bit grey frames and Bayer mosaics, in place, by the "
      "tavrix module",
      "tavrix developers");
  GstCaps* caps = gst_caps_from_string(caps_text);
  gst_element_class_add_pad_template(ec, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
  gst_element_class_add_pad_template(ec, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
  // Each template holds its own reference, so the one from parsing is dropped here.
  gst_caps_unref(caps);

  auto* bc = GST_BASE_TRANSFORM_CLASS(klass);
  bc->set_caps = set_caps;
  bc->get_unit_size = get_unit_size;
  bc->propose_allocation = propose_allocation;
  bc->transform_ip = transform_ip;
  bc->start = tavrix_start_with_module;
  bc->stop = stop;
  // Input and output caps are equal here by design; with TRUE the base class would pass each
  // buffer through unconverted.
  bc->passthrough_on_same_caps = FALSE;
}

static void gst_tavrix_tonemap_init(GstTavrixTonemap* self) {
  self->settings = new tonemap_settings();
  self->stream = nullptr;
  self->pool = new strip_pool();
  // Makes the base class call transform_ip on a writable buffer instead of asking for a second
  // one.
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}

gboolean tavrix_tonemap_register(GstPlugin* plugin) {
  return gst_element_register(plugin, "tavrixtonemap", GST_RANK_NONE, gst_tavrix_tonemap_get_type());
}
