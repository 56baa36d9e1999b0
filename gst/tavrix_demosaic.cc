// SPDX-License-Identifier: MIT
// tavrixdemosaic: a Bayer mosaic to packed RGB or planar YUV through one of
// the module's demosaic families, with the sensor levels, the colour matrix
// and the picture adjustments of tavrix-filter. With no property set its
// frames are tavrix-filter's bytes for the same input.
#include "elements.h"

#include <gst/base/gstbasetransform.h>
#include <gst/video/video.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "module_loader.h"
#include "mosaic_input.h"
#include "strips.h"
#include "video_records.h"

namespace tavrix::gst {
namespace {

// ---- the demosaics ----

// One output of a demosaic: the caps' format, the module's code and the
// depth of mosaic the filter reads for it (the pre-pass brings the input
// there; 0: the input's own, 8 bits or 16).
struct demosaic_output {
  // BGRx and BGRA share one module code, so the two differ in the caps and not in how the filter
  // is called.
  GstVideoFormat format;
  uint32_t code;
  int mosaic_bytes;
};

// The module's YUV: BT.601 luma and chroma weights, full range
// (range:matrix:transfer:primaries).
constexpr const char* module_yuv_colorimetry = "1:4:0:0";

// These are the two YUV codes in the methods' tables; a new YUV output must be added here, or its
// caps would go out without the colorimetry.
bool is_yuv(const demosaic_output& o) {
  return o.code == TAVRIX_FOURCC_YU8P || o.code == TAVRIX_FOURCC_YUGP;
}

// Bytes per sample of an output's pictures.
int output_depth(const demosaic_output& o) {
  return o.code == TAVRIX_FOURCC_RGB6 || o.code == TAVRIX_FOURCC_YUGP ? 2 : 1;
}

// The parameter records of the families: the colour record of the matrix
// and edge demosaics, the gradient demosaic's own.
enum class params_kind { colour, gradient };

// One demosaic of the module. A new family is one more row: its family
// name, what it makes from which depth, and how its frames split.
struct demosaic_method {
  const char* nick;  // the `method` property's value
  const char* description;
  const char* family;
  std::vector<demosaic_output> outputs;
  // Also the smallest frame height that choose_filter() accepts, as even an uncut frame is one
  // strip.
  int min_strip_height;     // strips of at least this many lines equal one call
  uint32_t dst_flags;       // flags of the destination record
  params_kind params;
};

// A row's position is the value of the `method` property and the index kept in settings and
// streams, with row 0 the default. The table is static because streams hold pointers to its rows
// and outputs. The order of outputs matters too: within one depth, transform_caps() offers them as
// listed.
const std::vector<demosaic_method>& demosaic_methods() {
  static const std::vector<demosaic_method> methods = {
      {"matrix", "5x5 linear demosaic with the colour work folded in", TAVRIX_FAMILY_TRANSFORM_BY_MATRIX,
       {{GST_VIDEO_FORMAT_BGRx, TAVRIX_FOURCC_RGB4, 1},
        {GST_VIDEO_FORMAT_BGRA, TAVRIX_FOURCC_RGB4, 1},
        {GST_VIDEO_FORMAT_BGR, TAVRIX_FOURCC_RGB3, 1},
        {GST_VIDEO_FORMAT_Y444, TAVRIX_FOURCC_YU8P, 1},
        {GST_VIDEO_FORMAT_BGRA64_LE, TAVRIX_FOURCC_RGB6, 2},
        {GST_VIDEO_FORMAT_Y444_16LE, TAVRIX_FOURCC_YUGP, 2}},
       TAVRIX_MATRIX_MIN_HEIGHT,
       0,
       params_kind::colour},
      {"edge", "edge-directed demosaic, optional green smoothing and colour matrix",
       TAVRIX_FAMILY_TRANSFORM_BY_EDGE,
       {{GST_VIDEO_FORMAT_BGRx, TAVRIX_FOURCC_RGB4, 1},
        {GST_VIDEO_FORMAT_BGRA, TAVRIX_FOURCC_RGB4, 1},
        {GST_VIDEO_FORMAT_BGR, TAVRIX_FOURCC_RGB3, 1}},
       TAVRIX_EDGE_MIN_HEIGHT,
       TAVRIX_IMAGE_FLAG_TOP_DOWN,
       params_kind::colour},
      {"gradient", "gradient demosaic, optional colour matrix, linear or perceptual",
       TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT,
       {{GST_VIDEO_FORMAT_BGRx, TAVRIX_FOURCC_RGB4, 0},
        {GST_VIDEO_FORMAT_BGRA, TAVRIX_FOURCC_RGB4, 0},
        {GST_VIDEO_FORMAT_BGR, TAVRIX_FOURCC_RGB3, 0},
        {GST_VIDEO_FORMAT_BGRA64_LE, TAVRIX_FOURCC_RGB6, 0},
        {GST_VIDEO_FORMAT_Y444_16LE, TAVRIX_FOURCC_YUGP, 0}},
       TAVRIX_GRADIENT_MIN_HEIGHT,
       TAVRIX_IMAGE_FLAG_TOP_DOWN,
       params_kind::gradient},
  };
  return methods;
}

// Built from the methods' table, so a new row shows up in the property by itself. The g_once pair
// lets one thread register the type while others wait for it.
GType demosaic_method_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    const auto& methods = demosaic_methods();
    // One entry more than there are methods: the zeroed last one ends the list for GLib, which
    // keeps using the array after registration.
    auto* values = g_new0(GEnumValue, methods.size() + 1);  // kept for the process
    for (size_t i = 0; i < methods.size(); ++i)
      values[i] = {gint(i), methods[i].description, methods[i].nick};
    g_once_init_leave(&type, g_enum_register_static("GstTavrixDemosaicMethod", values));
  }
  return type;
}

// The registered values equal those of bayer_layout, which lets set_property() and get_property()
// cast between the two without a table.
GType bayer_layout_type() {
  static GType type = 0;
  static const GEnumValue values[] = {{int(bayer_layout::rggb), "R G / G B", "rggb"},
                                      {int(bayer_layout::grbg), "G R / B G", "grbg"},
                                      {int(bayer_layout::gbrg), "G B / R G", "gbrg"},
                                      {int(bayer_layout::bggr), "B G / G R", "bggr"},
                                      {0, nullptr, nullptr}};
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("GstTavrixBayerLayout", values));
  return type;
}

// ---- properties ----

struct demosaic_settings {
  // Plain values throughout, so that a copy taken under the object lock gives a frame one
  // consistent set while the application goes on changing properties.
  int method = 0;
  bayer_layout grey_layout = bayer_layout::rggb;
  // Gains are stored in the integer steps of gain_one and not as the doubles of the properties.
  sensor_levels levels;
  bool apply_matrix = false;
  // Row by row, as the property takes it; the identity stands here while apply_matrix is false.
  std::array<double, 9> matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
  double contrast = 0, brightness = 0, saturation = 1, hue = 0;
  bool smooth_green = false;
  bool perceptual = true;  // the gradient demosaic as develop runs it
  // 0 stands for one strip per processor, resolved by effective_threads() at each frame.
  int threads = 1;
};

// The matrix goes over in steps of 1/64, so 1.5 becomes 96. matrix_min and matrix_max keep the
// product within int16_t: -512 * 64 = -32768 and 32767 / 64 * 64 = 32767.
color_transform_params transform_params(const demosaic_settings& s) {
  color_transform_params p{};
  for (int i = 0; i < 9; ++i) p.matrix[i] = int16_t(std::nearbyint(s.matrix[size_t(i)] * 64));
  p.apply_matrix = s.apply_matrix;
  p.smooth_green = s.smooth_green;
  p.contrast = float(s.contrast);
  p.brightness = float(s.brightness);
  p.saturation = float(s.saturation);
  p.hue = float(s.hue);
  return p;
}

demosaic_params gradient_params(const demosaic_settings& s) {
  demosaic_params p{};
  // Without a matrix the record still gets the identity: i % 4 == 0 holds for elements 0, 4 and 8,
  // the diagonal.
  for (int i = 0; i < 9; ++i) p.matrix[i] = s.apply_matrix ? float(s.matrix[size_t(i)]) : (i % 4 == 0);
  p.apply_matrix = s.apply_matrix;
  p.perceptual = s.perceptual;
  p.significant_bits = 16;  // the pre-pass brings deeper samples to full scale
  return p;
}

// One strip through the family's filter with its parameter record.
void call_filter(const demosaic_method& m, void* filter, image_buffer* dst, const image_buffer* src,
                 const color_transform_params& colour, const demosaic_params& gradient) {
  // The filter is an untyped pointer, so the method's params kind decides both the function type
  // and the record. The kind in the table must fit the family the filter came from, or the call
  // would pass the wrong record.
  if (m.params == params_kind::gradient)
    reinterpret_cast<transform_by_gradient_fn>(filter)(dst, src, &gradient);
  else
    reinterpret_cast<transform_by_matrix_fn>(filter)(dst, src, &colour);
}

// hardware_concurrency() may return 0 when the count is unknown; max() then leaves one strip.
int effective_threads(int threads) {
  return threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
}

// ---- the negotiated stream ----

struct demosaic_stream {
  // Points into the static table of demosaic_methods() and is not owned.
  const demosaic_method* method = nullptr;
  // Compared with the current settings at each frame, to notice a method changed under unchanged
  // caps.
  int method_index = 0;
  // For grey input this is made up from the caps and the `bayer` property, so the code after
  // negotiation treats both kinds of mosaic alike.
  mosaic_format input{};
  bool grey_input = false;  // video/x-raw GRAY8 / GRAY16_LE
  GstVideoInfo in_info;     // for grey input
  GstVideoInfo out_info;
  // One of the method's outputs, set by choose_filter() together with the filter.
  const demosaic_output* output = nullptr;
  int width = 0, height = 0;
  void* filter = nullptr;  // of the method's family, called through call_filter
  // The pre-pass and its mosaic at the filter's depth.
  level_tables tables;
  // The levels the tables were last built from; a difference from the settings triggers a rebuild.
  sensor_levels tables_levels;
  bool tables_built = false;
  // Tight lines of width * bytes, kept between frames so that equal frames reuse the memory.
  std::vector<uint8_t> mosaic;
  std::vector<uint8_t> planes;  // output planes a record cannot describe
};

}  // namespace
}  // namespace tavrix::gst

using namespace tavrix::gst;

// GObject allocates the instance as raw zeroed memory and runs no C++ constructors, hence the
// pointers: the instance init creates the objects and finalize() deletes them. The parent has to
// stay the first member for the casts between the two types to hold.
struct GstTavrixDemosaic {
  GstBaseTransform parent;
  demosaic_settings* settings;  // under the object lock
  demosaic_stream* stream;      // streaming thread only
  strip_pool* pool;
};

struct GstTavrixDemosaicClass {
  GstBaseTransformClass parent_class;
};

// Defines gst_tavrix_demosaic_get_type() and gst_tavrix_demosaic_parent_class, through which the
// overrides below reach the base class.
G_DEFINE_TYPE(GstTavrixDemosaic, gst_tavrix_demosaic, GST_TYPE_BASE_TRANSFORM)

GST_DEBUG_CATEGORY_STATIC(tavrix_demosaic_debug);
#define GST_CAT_DEFAULT tavrix_demosaic_debug

namespace {

enum {
  // GObject reserves id 0, so real properties start at 1.
  PROP_0,
  PROP_METHOD,
  PROP_BAYER,
  PROP_BLACK_LEVEL,
  // The four black levels must stay consecutive and in the channel order of cfa_channel_at():
  // set_property() and get_property() subtract this id to index the array.
  PROP_BLACK_LEVEL_RED,
  PROP_BLACK_LEVEL_GREEN_RED,
  PROP_BLACK_LEVEL_GREEN_BLUE,
  PROP_BLACK_LEVEL_BLUE,
  PROP_WHITE_LEVEL,
  PROP_WB_RED,
  PROP_WB_GREEN,
  PROP_WB_BLUE,
  PROP_MATRIX,
  PROP_CONTRAST,
  PROP_BRIGHTNESS,
  PROP_SATURATION,
  PROP_HUE,
  PROP_SMOOTH_GREEN,
  PROP_PERCEPTUAL,
  PROP_THREADS,
};

// The limits of an int16_t in steps of 1/64, the form in which transform_params() passes the
// elements.
constexpr double matrix_min = -512, matrix_max = 32767.0 / 64;

std::string mosaic_format_list() {
  std::string list;
  for (const mosaic_format& f : mosaic_formats()) list += std::string(list.empty() ? "" : ", ") + f.name;
  return "{ " + list + " }";
}

// Formats shared by methods, such as BGRx, which all three make, must appear once in the template.
// The template covers every method; transform_caps() narrows it to the current one.
std::string output_format_list() {
  // Every output any method makes, once each.
  std::vector<GstVideoFormat> seen;
  std::string list;
  for (const demosaic_method& m : demosaic_methods())
    for (const demosaic_output& o : m.outputs)
      if (std::find(seen.begin(), seen.end(), o.format) == seen.end()) {
        seen.push_back(o.format);
        list += std::string(list.empty() ? "" : ", ") + gst_video_format_to_string(o.format);
      }
  return "{ " + list + " }";
}

// Shared by both templates. The even width and height that a mosaic needs are not expressed here
// but checked in set_caps().
const char* const size_fields =
    "width = (int) [ 1, max ], height = (int) [ 1, max ], framerate = (fraction) [ 0, max ]";

// Two structures: Bayer caps name their colour order in the format, while grey video takes it from
// the `bayer` property.
GstCaps* sink_template_caps() {
  const std::string text = "video/x-bayer, format = (string) " + mosaic_format_list() + ", " +
                           size_fields + "; video/x-raw, format = (string) { GRAY8, GRAY16_LE }, " +
                           size_fields;
  return gst_caps_from_string(text.c_str());
}

GstCaps* src_template_caps() {
  const std::string text =
      "video/x-raw, format = (string) " + output_format_list() + ", " + size_fields;
  return gst_caps_from_string(text.c_str());
}

// Bytes per sample of the mosaic a caps structure describes, 0 when its
// format is not one string.
int structure_mosaic_bytes(const GstStructure* s) {
  // Null when the field is absent or still a list, as happens before the caps are fixed.
  const char* format = gst_structure_get_string(s, "format");
  if (!format) return 0;
  // The sink template admits two raw formats, so anything other than GRAY8 counts as 16 bits.
  if (gst_structure_has_name(s, "video/x-raw")) return g_str_equal(format, "GRAY8") ? 1 : 2;
  const mosaic_format* f = find_mosaic_format(format);
  return f ? sample_bytes(*f) : 0;
}

// The fields that pass from one side to the other.
GstStructure* size_structure(const GstStructure* from, const char* name) {
  // A field absent from the source stays absent, which leaves it open to the other side. The
  // input's format and colorimetry are dropped on purpose, since the conversion changes them.
  GstStructure* s = gst_structure_new_empty(name);
  for (const char* field : {"width", "height", "framerate", "pixel-aspect-ratio"})
    if (const GValue* v = gst_structure_get_value(from, field)) gst_structure_set_value(s, field, v);
  return s;
}

// The order of the names is kept and matters, because fixation takes the first entry of a list.
// The structure takes over the list value, so nothing is unset here.
void set_format_list(GstStructure* s, const std::vector<const char*>& names) {
  GValue list = G_VALUE_INIT;
  gst_value_list_init(&list, guint(names.size()));
  for (const char* n : names) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_STRING);
    g_value_set_string(&v, n);
    gst_value_list_append_and_take_value(&list, &v);
  }
  gst_structure_take_value(s, "format", &list);
}

// The property can be set from the application's thread while the streaming thread negotiates.
int current_method(GstTavrixDemosaic* self) {
  GST_OBJECT_LOCK(self);
  const int m = self->settings->method;
  GST_OBJECT_UNLOCK(self);
  return m;
}

// Depends on the method set at the moment of the call, which is why set_property() asks for
// renegotiation when the method changes. From the sink side it lists what the method can make of
// the input; from the source side, the mosaics that could give the output. Each input structure is
// handled by itself and adds its results in order.
GstCaps* transform_caps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                        GstCaps* filter) {
  auto* self = reinterpret_cast<GstTavrixDemosaic*>(trans);
  const demosaic_method& method = demosaic_methods()[size_t(current_method(self))];
  GstCaps* result = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* in = gst_caps_get_structure(caps, i);
    if (direction == GST_PAD_SINK) {
      // Outputs of the mosaic's own depth first, so that fixation picks
      // tavrix-filter's default (RGB4 from 8 bits, RGB6 from more, where
      // the method makes it).
      const int bytes = structure_mosaic_bytes(in);
      std::vector<const demosaic_output*> order;
      // Pass 0 takes outputs whose depth equals the mosaic's and pass 1 the others. For rggb12le
      // and the matrix method that is BGRA64_LE, Y444_16LE, then BGRx, BGRA, BGR, Y444. An unknown
      // depth counts as 8 bits.
      for (int pass = 0; pass < 2; ++pass)
        for (const demosaic_output& o : method.outputs)
          if ((output_depth(o) == (bytes ? bytes : 1)) == (pass == 0)) order.push_back(&o);
      // One structure per run of RGB or of YUV formats, in that order; the
      // YUV ones say what the module writes: BT.601 coefficients over the
      // full range of the samples.
      for (size_t k = 0; k < order.size();) {
        const bool yuv = is_yuv(*order[k]);
        std::vector<const char*> names;
        for (; k < order.size() && is_yuv(*order[k]) == yuv; ++k)
          names.push_back(gst_video_format_to_string(order[k]->format));
        GstStructure* s = size_structure(in, "video/x-raw");
        set_format_list(s, names);
        if (yuv) gst_structure_set(s, "colorimetry", G_TYPE_STRING, module_yuv_colorimetry, nullptr);
        gst_caps_append_structure(result, s);
      }
    } else {
      // One fixed format that the method cannot make contributes nothing. A list of formats is not
      // examined here and passes on to the mosaics below.
      if (const char* format = gst_structure_get_string(in, "format")) {
        const GstVideoFormat f = gst_video_format_from_string(format);
        if (std::none_of(method.outputs.begin(), method.outputs.end(),
                         [&](const demosaic_output& o) { return o.format == f; }))
          continue;
      }
      // Any mosaic can lead to any output of the method, since the pre-pass changes the depth; so
      // the full list is offered whatever the output's format.
      GstStructure* bayer = size_structure(in, "video/x-bayer");
      std::vector<const char*> names;
      for (const mosaic_format& m : mosaic_formats()) names.push_back(m.name);
      set_format_list(bayer, names);
      gst_caps_append_structure(result, bayer);
      GstStructure* grey = size_structure(in, "video/x-raw");
      set_format_list(grey, {"GRAY8", "GRAY16_LE"});
      gst_caps_append_structure(result, grey);
    }
  }
  if (filter) {
    // With the filter as first operand, its order of preference wins over the order built above.
    // The intersection is a new object, so the old result is released.
    GstCaps* both = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(result);
    result = both;
  }
  return result;
}

// Bytes per sample of the mosaic the filter reads.
int filter_mosaic_bytes(const demosaic_stream& st) {
  // An entry of 0, as in the gradient rows, means the input's own sample size. Packed input then
  // counts as 2 bytes, since its 10 or 12 bits are unpacked into 16-bit words.
  return st.output->mosaic_bytes ? st.output->mosaic_bytes : sample_bytes(st.input);
}

// The filter of the stream's pair by `method`; false, with the reason,
// when that demosaic does not make the negotiated output or the module
// refuses the size.
bool choose_filter(demosaic_stream& st, int method, std::string* why) {
  // Called with width, height, input and out_info already filled in: they determine the mosaic
  // code, the sizes and the destination's stride. Both set_caps() and transform() come through
  // here, the latter after a property change.
  st.method = &demosaic_methods()[size_t(method)];
  st.method_index = method;
  const GstVideoFormat out_format = GST_VIDEO_INFO_FORMAT(&st.out_info);
  st.output = nullptr;
  for (const demosaic_output& o : st.method->outputs)
    if (o.format == out_format) st.output = &o;
  if (!st.output) {
    *why = std::string("the ") + st.method->nick + " demosaic makes no " +
           gst_video_format_to_string(out_format);
    return false;
  }
  const int bytes = filter_mosaic_bytes(st);
  // The pair describes a mosaic with tight lines; the pitch of the actual buffer goes with each
  // call in the image_buffer that transform() fills.
  const image_type src{bayer_code(st.input.layout, bytes), st.width, st.height, st.width * bytes};
  const image_type dst{st.output->code, st.width, st.height,
                       int32_t(GST_VIDEO_INFO_PLANE_STRIDE(&st.out_info, 0))};
  st.filter = two_image_filter(st.method->family, dst, src, why);
  if (!st.filter) return false;
  if (st.height < st.method->min_strip_height) {
    *why = std::string("the ") + st.method->nick + " demosaic needs at least " +
           std::to_string(st.method->min_strip_height) + " lines";
    return false;
  }
  // Another method can read another depth and another layout moves the channels, so tables built
  // before cannot be reused.
  st.tables_built = false;
  return true;
}

// Posts the reason on the bus and returns false, so that each check in set_caps() can end with a
// single return.
bool refuse(GstTavrixDemosaic* self, const std::string& why) {
  GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("tavrixdemosaic cannot convert these caps"),
                    ("%s", why.c_str()));
  return false;
}

gboolean set_caps(GstBaseTransform* trans, GstCaps* incaps, GstCaps* outcaps) {
  auto* self = reinterpret_cast<GstTavrixDemosaic*>(trans);
  // The new stream is assembled apart from the current one and replaces it at the end, after every
  // check has passed; the unique_ptr frees it on each early return.
  auto st = std::make_unique<demosaic_stream>();
  GST_OBJECT_LOCK(self);
  const demosaic_settings settings = *self->settings;
  GST_OBJECT_UNLOCK(self);
  // Replaced by choose_filter() below, which looks the method up again together with its output
  // and filter.
  st->method = &demosaic_methods()[size_t(settings.method)];

  const GstStructure* in = gst_caps_get_structure(incaps, 0);
  const char* format = gst_structure_get_string(in, "format");
  if (!format || !gst_structure_get_int(in, "width", &st->width) ||
      !gst_structure_get_int(in, "height", &st->height))
    return refuse(self, "the input caps lack a format, width or height");
  if (gst_structure_has_name(in, "video/x-raw")) {
    if (!gst_video_info_from_caps(&st->in_info, incaps))
      return refuse(self, "cannot parse the input caps");
    st->grey_input = true;
    const bool deep = GST_VIDEO_INFO_FORMAT(&st->in_info) == GST_VIDEO_FORMAT_GRAY16_LE;
    // GRAY16_LE counts as 16 significant bits, so with the default white level of 0 full scale is
    // 65535. A 12-bit sensor delivered this way needs white-level 4095 to reach full brightness.
    st->input = {deep ? "GRAY16_LE" : "GRAY8", settings.grey_layout, deep ? 16 : 8, false};
  } else {
    const mosaic_format* f = find_mosaic_format(format);
    if (!f) return refuse(self, std::string("no Bayer format named ") + format);
    st->input = *f;
  }
  if (!gst_video_info_from_caps(&st->out_info, outcaps))
    return refuse(self, "cannot parse the output caps");
  if (GST_VIDEO_INFO_WIDTH(&st->out_info) != st->width ||
      GST_VIDEO_INFO_HEIGHT(&st->out_info) != st->height)
    return refuse(self, "the output must keep the input's size");
  // The colour pattern repeats every two columns and two lines, and the strips are cut at the same
  // step.
  if (st->width % 2 || st->height % 2)
    return refuse(self, std::to_string(st->width) + "x" + std::to_string(st->height) +
                            ": a Bayer mosaic needs an even width and height");
  // The module forms line offsets in 32 bits: a plane must stay below 2 GiB.
  if (GST_VIDEO_INFO_SIZE(&st->out_info) / GST_VIDEO_INFO_N_PLANES(&st->out_info) > G_MAXINT32 ||
      int64_t(st->width) * 2 * st->height > G_MAXINT32)
    return refuse(self, std::to_string(st->width) + "x" + std::to_string(st->height) +
                            ": frames of 2 GiB and more are not converted");
  std::string why;
  // After the even-width check this concerns RAW10: 1922 pixels are refused because 1922 % 4 = 2,
  // while RAW12 needs a multiple of 2 and has it.
  if (st->width % width_step(st->input))
    return refuse(self, std::string(format) + " lines hold whole groups of " +
                            std::to_string(width_step(st->input)) + " pixels; the width " +
                            std::to_string(st->width) + " is not a multiple");
  if (!choose_filter(*st, settings.method, &why)) return refuse(self, why);
  GST_INFO_OBJECT(self, "%s %dx%d to %s by the %s demosaic", format, st->width, st->height,
                  code_text(st->output->code).c_str(), st->method->nick);
  // The old stream's buffers and tables go with it, so the first frame after new caps builds its
  // tables afresh.
  delete self->stream;
  self->stream = st.release();
  return TRUE;
}

gboolean get_unit_size(GstBaseTransform*, GstCaps* caps, gsize* size) {
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  // Raw video of either side, grey input or converted output, takes its size from GStreamer's own
  // layout.
  if (gst_structure_has_name(s, "video/x-raw")) {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) return FALSE;
    *size = GST_VIDEO_INFO_SIZE(&info);
    return TRUE;
  }
  // Bayer caps have no GstVideoInfo, so the size comes from the default stride: rggb10p at
  // 1920x1080 is 2400 * 1080 = 2592000 bytes.
  const char* format = gst_structure_get_string(s, "format");
  const mosaic_format* f = format ? find_mosaic_format(format) : nullptr;
  int width = 0, height = 0;
  if (!f || !gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height))
    return FALSE;
  *size = gsize(default_stride(*f, width) * height);
  return TRUE;
}

// Output buffers are one frame whatever the input buffer's padding.
gboolean transform_size(GstBaseTransform* trans, GstPadDirection direction, GstCaps*, gsize,
                        GstCaps* othercaps, gsize* othersize) {
  // Just the way from input to output is needed. The input's own size goes unused: the base class
  // would expect a multiple of the unit size, which a buffer with padded or tight lines need not
  // be.
  if (direction != GST_PAD_SINK) return FALSE;
  return get_unit_size(trans, othercaps, othersize);
}

gboolean propose_allocation(GstBaseTransform* trans, GstQuery* decide, GstQuery* query) {
  // Tells upstream that buffers may carry their own offset and stride; locate_mosaic() reads them
  // for Bayer input and gst_video_frame_map() for grey.
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return GST_BASE_TRANSFORM_CLASS(gst_tavrix_demosaic_parent_class)
      ->propose_allocation(trans, decide, query);
}

gboolean decide_allocation(GstBaseTransform* trans, GstQuery* query) {
  // The pool goes into the query before the base class sees it, because its decide_allocation
  // works from what the query holds.
  offer_video_pool(query);
  return GST_BASE_TRANSFORM_CLASS(gst_tavrix_demosaic_parent_class)
      ->decide_allocation(trans, query);
}

// The input mosaic's first line and stride: the video meta's, else the
// layout the buffer's size shows (tight lines, or lines rounded up to 4
// bytes as GStreamer's Bayer elements make them).
struct mosaic_lines {
  // Points into the mapped input buffer and is valid until transform() unmaps it.
  const uint8_t* data;
  int64_t stride;
  const uint8_t* end;  // of the mapped buffer
};

// Called with the buffer mapped, for Bayer input. Success means that each line, from the first to
// the last, lies inside the mapping, which prepare_lines() and the filter rely on without further
// checks.
bool locate_mosaic(const demosaic_stream& st, GstBuffer* buffer, const GstMapInfo& map,
                   mosaic_lines* lines, std::string* why) {
  const int64_t tight = line_bytes(st.input, st.width);
  int64_t offset = 0, stride = 0;
  // A meta takes precedence over any guess from the size. Without one, a size of exactly tight *
  // height means unpadded lines; at 1922 pixels of 8 bits that separates lines of 1922 bytes from
  // the default 1924.
  if (const GstVideoMeta* meta = gst_buffer_get_video_meta(buffer)) {
    offset = int64_t(meta->offset[0]);
    stride = meta->stride[0];
  } else if (int64_t(map.size) == tight * st.height) {
    stride = tight;
  } else {
    stride = default_stride(st.input, st.width);
  }
  // The last line counts without its padding, since some producers leave it off: 1922x1080 at
  // stride 1924 needs 1924 * 1079 + 1922 = 2077918 bytes.
  const int64_t needed = offset + stride * (st.height - 1) + tight;
  // The first test also refuses a negative stride from a meta.
  if (stride < tight || int64_t(map.size) < needed) {
    *why = "a buffer of " + std::to_string(map.size) + " bytes holds no " + st.input.name + " frame of " +
           std::to_string(st.width) + "x" + std::to_string(st.height) + " (lines of " +
           std::to_string(stride) + " bytes need " + std::to_string(needed) + ")";
    return false;
  }
  lines->data = map.data + offset;
  lines->stride = stride;
  lines->end = map.data + map.size;
  return true;
}

// Lines first .. end - 1 of the input through the unpacking and the levels
// into the filter's mosaic.
void prepare_lines(const demosaic_stream& st, const mosaic_lines& in, uint8_t* mosaic, int first,
                   int end) {
  // Runs on several pool threads at once. Each call writes its own range of lines and reads the
  // stream without changing it, so no lock is needed.
  const int w = st.width, bytes = filter_mosaic_bytes(st);
  // Local to the call because concurrent strips would overwrite a shared line; empty when nothing
  // has to be unpacked.
  std::vector<uint16_t> unpacked(st.input.packed ? size_t(w) : 0);
  for (int y = first; y < end; ++y) {
    const uint8_t* line = in.data + y * in.stride;
    // Output lines are tight, matching the pitch that transform() gives the source record when the
    // pre-pass runs.
    uint8_t* out = mosaic + size_t(y) * size_t(w) * size_t(bytes);
    auto* out16 = reinterpret_cast<uint16_t*>(out);
    if (st.input.packed) {
      // The readable count shrinks towards the end of the buffer, which tells the vector code how
      // far its wide loads may go on the last lines.
      unpack_line(line, size_t(in.end - line), unpacked.data(), w, st.input.bits);
      // The branches choose map_line()'s types from the sample sizes of input and filter. y is the
      // line's number in the frame and not in the strip, as its parity selects the table.
      if (bytes == 2)
        st.tables.map_line(unpacked.data(), out16, w, y);
      else
        st.tables.map_line(unpacked.data(), out, w, y);
    } else if (sample_bytes(st.input) == 2) {
      const auto* line16 = reinterpret_cast<const uint16_t*>(line);
      if (bytes == 2)
        st.tables.map_line(line16, out16, w, y);
      else
        st.tables.map_line(line16, out, w, y);
    } else if (bytes == 2) {
      st.tables.map_line(line, out16, w, y);
    } else {
      st.tables.map_line(line, out, w, y);
    }
  }
}

// Reports the reason and gives the flow error that stops the stream; transform() returns it
// directly.
GstFlowReturn frame_error(GstTavrixDemosaic* self, const std::string& why) {
  GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("tavrixdemosaic cannot convert this frame"),
                    ("%s", why.c_str()));
  return GST_FLOW_ERROR;
}

GstFlowReturn transform(GstBaseTransform* trans, GstBuffer* inbuf, GstBuffer* outbuf) {
  auto* self = reinterpret_cast<GstTavrixDemosaic*>(trans);
  demosaic_stream* st = self->stream;
  // No stream exists before set_caps() has succeeded or after stop().
  if (!st) return GST_FLOW_NOT_NEGOTIATED;
  GST_OBJECT_LOCK(self);
  // One copy serves the whole frame: a property changed during the conversion takes effect with
  // the next frame, and the lock is not held while the strips run.
  const demosaic_settings settings = *self->settings;
  GST_OBJECT_UNLOCK(self);
  const color_transform_params params = transform_params(settings);
  const demosaic_params gradient = gradient_params(settings);
  // A method or layout changed while the caps stayed the same.
  if (settings.method != st->method_index ||
      (st->grey_input && settings.grey_layout != st->input.layout)) {
    // Stored before choose_filter(), which derives the mosaic's code from this layout. Bayer input
    // keeps the layout its caps name.
    if (st->grey_input) st->input.layout = settings.grey_layout;
    std::string why;
    if (!choose_filter(*st, settings.method, &why)) return frame_error(self, why);
  }

  // The levels' tables, rebuilt only when a level changed.
  const int bytes = filter_mosaic_bytes(*st);
  if (!st->tables_built || !(st->tables_levels == settings.levels)) {
    // The table must cover each value a sample can hold. rggb12le arrives in 16-bit words that
    // could exceed 4095, so it gets 65535 as table_max with 4095 as format_max; rggb12p cannot
    // exceed 4095 once unpacked and uses that for both.
    const int table_max = sample_bytes(st->input) == 2 && !st->input.packed ? 65535
                          : st->input.packed                            ? (1 << st->input.bits) - 1
                                                                         : 255;
    std::string why;
    if (!st->tables.build(settings.levels, st->input.layout, table_max,
                          (1 << st->input.bits) - 1, bytes == 2 ? 65535 : 255, &why))
      return frame_error(self, why);
    // Recorded after build() has succeeded, so refused levels are tried again, and reported again,
    // at the next frame.
    st->tables_levels = settings.levels;
    st->tables_built = true;
  }
  // The filter can read the input buffer directly when the samples already have its depth and the
  // levels change nothing, such as rggb or rggb16le at default levels going to an output that
  // reads the same depth. 10-bit input goes through the pre-pass even then, because it has to be
  // scaled to 65535.
  const bool prepass =
      st->input.packed || bytes != sample_bytes(st->input) || !st->tables.identity();

  // Every check comes before the first write: a frame is converted whole or
  // not at all.
  GstVideoFrame grey{};
  GstMapInfo map{};
  mosaic_lines in{};
  std::string why;
  if (st->grey_input) {
    // Mapping through the video info honours a video meta's stride and offset, so grey input needs
    // no locate_mosaic().
    if (!gst_video_frame_map(&grey, &st->in_info, inbuf, GST_MAP_READ))
      return frame_error(self, "cannot map the input frame");
    const auto* first = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&grey, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&grey, 0);
    in = {first, stride, first + ptrdiff_t(stride) * (st->height - 1) + st->width * sample_bytes(st->input)};
  } else {
    if (!gst_buffer_map(inbuf, &map, GST_MAP_READ))
      return frame_error(self, "cannot map the input buffer");
    if (!locate_mosaic(*st, inbuf, map, &in, &why)) {
      gst_buffer_unmap(inbuf, &map);
      return frame_error(self, why);
    }
  }
  // The two kinds of input are mapped by different calls and must be unmapped by the matching one.
  // It is used when the output cannot be mapped and at the normal end.
  auto release_input = [&] {
    if (st->grey_input)
      gst_video_frame_unmap(&grey);
    else
      gst_buffer_unmap(inbuf, &map);
  };
  GstVideoFrame out{};
  if (!gst_video_frame_map(&out, &st->out_info, outbuf, GST_MAP_WRITE)) {
    release_input();
    return frame_error(self, "cannot map the output frame");
  }

  image_buffer src{};
  src.fourcc = bayer_code(st->input.layout, bytes);
  src.width = st->width;
  src.height = st->height;
  if (prepass) {
    // Sized before the pool starts, because the workers write through the raw pointer and a later
    // reallocation would invalidate it.
    st->mosaic.resize(size_t(st->width) * size_t(st->height) * size_t(bytes));
    src.data = st->mosaic.data();
    src.pitch = st->width * bytes;
  } else {
    src.data = const_cast<uint8_t*>(in.data);  // filters only read their source
    // Without the pre-pass the filter steps by the buffer's own stride, padding included.
    src.pitch = int32_t(in.stride);
  }
  // Three planes are the Y444 formats; packed RGB has one.
  const bool planar = GST_VIDEO_FRAME_N_PLANES(&out) == 3;
  image_buffer dst{};
  bool staged = false;
  if (!planar)
    dst = packed_record(out, st->output->code);
  else if (!planar_record(out, st->output->code, &dst)) {
    // Used when planar_record() cannot express the frame's plane layout in one record: the filter
    // writes into st->planes and the result is copied to the frame after the last strip.
    dst = staging_record(out, st->output->code, st->planes);
    staged = true;
  }
  // Set after the record is filled, whichever way was taken, since the flags belong to the method
  // and not to the frame.
  dst.flags = st->method->dst_flags;

  const int threads = effective_threads(settings.threads);
  GST_LOG_OBJECT(self, "destination %p (%d bytes past 32), pitch %d", dst.data,
                 int(reinterpret_cast<uintptr_t>(dst.data) & 31), dst.pitch);
  if (prepass) {
    // The pre-pass treats each line by itself, so its strips may be as short as two lines and need
    // no continuation flags.
    const std::vector<strip> parts = plan_strips(st->height, threads, 2, 2);
    // run() returns after the last strip, so the mosaic is complete before the filter starts. The
    // filter's strips read neighbouring lines beyond their own cuts, so the two passes cannot be
    // merged strip by strip.
    self->pool->run(int(parts.size()), [&](int i) {
      prepare_lines(*st, in, st->mosaic.data(), parts[size_t(i)].first, parts[size_t(i)].end);
    });
  }
  // Here the method's minimum height applies: shorter strips are not guaranteed to equal one call
  // over the frame.
  const std::vector<strip> strips =
      plan_strips(st->height, threads, 2, st->method->min_strip_height);
  self->pool->run(int(strips.size()), [&](int i) {
    const strip s = strips[size_t(i)];
    // Each task has its own pair of records over the shared pictures. The source's flags tell the
    // filter that lines exist above or below the cut, so it reads them and does not treat the cut
    // as the picture's edge.
    image_buffer d = strip_of(dst, s.first, s.end, dst.flags);
    const image_buffer b = strip_of(src, s.first, s.end, continuation_flags(s, st->height));
    call_filter(*st->method, st->filter, &d, &b, params, gradient);
  });
  // Has to come before the unmap, while the frame's planes are still writable.
  if (staged) copy_staging_to_frame(dst, out);
  gst_video_frame_unmap(&out);
  release_input();
  return GST_FLOW_OK;
}

// Drops the negotiated state, so that a restart must go through set_caps() again. The pool and its
// threads stay until finalize().
gboolean stop(GstBaseTransform* trans) {
  auto* self = reinterpret_cast<GstTavrixDemosaic*>(trans);
  delete self->stream;
  self->stream = nullptr;
  return TRUE;
}

// ---- GObject ----

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<GstTavrixDemosaic*>(object);
  bool renegotiate = false;
  GST_OBJECT_LOCK(self);
  demosaic_settings& s = *self->settings;
  switch (id) {
    case PROP_METHOD:
      // Compared before the store, so setting the same value again causes no renegotiation.
      renegotiate = s.method != g_value_get_enum(value);
      s.method = g_value_get_enum(value);
      break;
    case PROP_BAYER:
      renegotiate = s.grey_layout != bayer_layout(g_value_get_enum(value));
      s.grey_layout = bayer_layout(g_value_get_enum(value));
      break;
    case PROP_BLACK_LEVEL:
      // Sets all four channels, overriding values set for single channels before; a single
      // channel's property set afterwards changes its own entry.
      s.levels.black.fill(int(g_value_get_uint(value)));
      break;
    case PROP_BLACK_LEVEL_RED:
    case PROP_BLACK_LEVEL_GREEN_RED:
    case PROP_BLACK_LEVEL_GREEN_BLUE:
    case PROP_BLACK_LEVEL_BLUE:
      s.levels.black[id - PROP_BLACK_LEVEL_RED] = int(g_value_get_uint(value));
      break;
    case PROP_WHITE_LEVEL:
      s.levels.white = int(g_value_get_uint(value));
      break;
    case PROP_WB_RED:
    case PROP_WB_GREEN:
    case PROP_WB_BLUE: {
      // Steps of 1/4096, as tavrix-filter's --wb rounds them.
      const int steps = std::clamp(int(std::nearbyint(g_value_get_double(value) * gain_one)), 1,
                                   64 * gain_one);
      if (id == PROP_WB_RED) s.levels.gain[0] = steps;
      // One property drives both green channels. A gain of 1.5 is stored as 1.5 * 4096 = 6144
      // steps.
      if (id == PROP_WB_GREEN) s.levels.gain[1] = s.levels.gain[2] = steps;
      if (id == PROP_WB_BLUE) s.levels.gain[3] = steps;
      break;
    }
    case PROP_MATRIX: {
      const guint n = gst_value_array_get_size(value);
      // An empty array switches the matrix off and restores the identity.
      if (n == 0) {
        s.apply_matrix = false;
        s.matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      } else if (n == 9) {
        // Collected in a local array first, so that one bad element leaves the current matrix as
        // it was.
        std::array<double, 9> m{};
        bool ok = true;
        for (guint i = 0; i < 9; ++i) {
          const GValue* v = gst_value_array_get_value(value, i);
          // An element that is neither double nor int becomes NAN and so fails the isfinite() test
          // below.
          const double d = G_VALUE_HOLDS_DOUBLE(v) ? g_value_get_double(v)
                           : G_VALUE_HOLDS_INT(v)  ? g_value_get_int(v)
                                                   : NAN;
          ok = ok && std::isfinite(d) && d >= matrix_min && d <= matrix_max;
          m[i] = d;
        }
        if (ok) {
          s.matrix = m;
          s.apply_matrix = true;
        } else {
          g_warning("tavrixdemosaic: matrix elements are numbers from %g to %g", matrix_min,
                    matrix_max);
        }
      } else {
        g_warning("tavrixdemosaic: the matrix takes nine numbers row by row (or none), not %u", n);
      }
      break;
    }
    case PROP_CONTRAST:
      s.contrast = g_value_get_double(value);
      break;
    case PROP_BRIGHTNESS:
      s.brightness = g_value_get_double(value);
      break;
    case PROP_SATURATION:
      s.saturation = g_value_get_double(value);
      break;
    case PROP_HUE:
      s.hue = g_value_get_double(value);
      break;
    case PROP_SMOOTH_GREEN:
      s.smooth_green = g_value_get_boolean(value);
      break;
    case PROP_PERCEPTUAL:
      s.perceptual = g_value_get_boolean(value);
      break;
    case PROP_THREADS:
      s.threads = g_value_get_int(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
  // Done after unlocking, because renegotiation runs transform_caps(), which takes the same lock,
  // and that lock is not recursive. Levels, colour settings and threads need no new caps:
  // transform() picks them up with the next frame.
  if (renegotiate) gst_base_transform_reconfigure_src(GST_BASE_TRANSFORM(self));
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<GstTavrixDemosaic*>(object);
  GST_OBJECT_LOCK(self);
  const demosaic_settings& s = *self->settings;
  switch (id) {
    case PROP_METHOD:
      g_value_set_enum(value, s.method);
      break;
    case PROP_BAYER:
      g_value_set_enum(value, int(s.grey_layout));
      break;
    case PROP_BLACK_LEVEL:
      g_value_set_uint(value, guint(s.levels.black[0]));
      break;
    case PROP_BLACK_LEVEL_RED:
    case PROP_BLACK_LEVEL_GREEN_RED:
    case PROP_BLACK_LEVEL_GREEN_BLUE:
    case PROP_BLACK_LEVEL_BLUE:
      g_value_set_uint(value, guint(s.levels.black[id - PROP_BLACK_LEVEL_RED]));
      break;
    case PROP_WHITE_LEVEL:
      g_value_set_uint(value, guint(s.levels.white));
      break;
    case PROP_WB_RED:
      // Returns the rounded step and not the number once set: 0.3 is stored as 1229 steps and
      // reads back as about 0.30005.
      g_value_set_double(value, double(s.levels.gain[0]) / gain_one);
      break;
    case PROP_WB_GREEN:
      // Either green entry would do, since the setter writes both alike.
      g_value_set_double(value, double(s.levels.gain[1]) / gain_one);
      break;
    case PROP_WB_BLUE:
      g_value_set_double(value, double(s.levels.gain[3]) / gain_one);
      break;
    case PROP_MATRIX:
      // Without a matrix the array stays empty, the same form that switches it off when set.
      if (s.apply_matrix)
        for (double d : s.matrix) {
          GValue v = G_VALUE_INIT;
          g_value_init(&v, G_TYPE_DOUBLE);
          g_value_set_double(&v, d);
          // The array takes over v, so it must not be unset here.
          gst_value_array_append_and_take_value(value, &v);
        }
      break;
    case PROP_CONTRAST:
      g_value_set_double(value, s.contrast);
      break;
    case PROP_BRIGHTNESS:
      g_value_set_double(value, s.brightness);
      break;
    case PROP_SATURATION:
      g_value_set_double(value, s.saturation);
      break;
    case PROP_HUE:
      g_value_set_double(value, s.hue);
      break;
    case PROP_SMOOTH_GREEN:
      g_value_set_boolean(value, s.smooth_green);
      break;
    case PROP_PERCEPTUAL:
      g_value_set_boolean(value, s.perceptual);
      break;
    case PROP_THREADS:
      g_value_set_int(value, s.threads);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

void finalize(GObject* object) {
  auto* self = reinterpret_cast<GstTavrixDemosaic*>(object);
  // The pool goes first: its destructor joins the workers, after which no thread can still hold
  // the stream. The base class's finalize comes last, as the instance must not be touched after
  // it.
  delete self->pool;
  delete self->stream;
  delete self->settings;
  G_OBJECT_CLASS(gst_tavrix_demosaic_parent_class)->finalize(object);
}

// G_PARAM_STATIC_STRINGS lets GObject keep the pointers to names and texts without copying, so
// these must be string literals or otherwise live as long as the process.
constexpr auto prop_flags =
    GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);

void install_level_properties(GObjectClass* oc) {
  g_object_class_install_property(
      oc, PROP_BLACK_LEVEL,
      g_param_spec_uint("black-level", "Black level",
                        "Sensor value of black for all four CFA channels (reads red's)", 0, 65535,
                        0, prop_flags));
  // The array lives on the stack, but the strings it points to are literals, as prop_flags
  // requires.
  const struct {
    guint id;
    const char *name, *nick;
  } channels[] = {{PROP_BLACK_LEVEL_RED, "black-level-red", "Black level of red"},
                  {PROP_BLACK_LEVEL_GREEN_RED, "black-level-green-red",
                   "Black level of green on red lines"},
                  {PROP_BLACK_LEVEL_GREEN_BLUE, "black-level-green-blue",
                   "Black level of green on blue lines"},
                  {PROP_BLACK_LEVEL_BLUE, "black-level-blue", "Black level of blue"}};
  for (const auto& c : channels)
    g_object_class_install_property(
        oc, c.id, g_param_spec_uint(c.name, c.nick, "Sensor value of black of one CFA channel", 0,
                                    65535, 0, prop_flags));
  g_object_class_install_property(
      oc, PROP_WHITE_LEVEL,
      g_param_spec_uint("white-level", "White level",
                        "Sensor value of saturation; 0: the format's largest (2^bits - 1)", 0,
                        65535, 0, prop_flags));
  const struct {
    guint id;
    const char *name, *nick;
  } gains[] = {{PROP_WB_RED, "wb-red", "White balance of red"},
               {PROP_WB_GREEN, "wb-green", "White balance of green"},
               {PROP_WB_BLUE, "wb-blue", "White balance of blue"}};
  // The lower limit is one step, 1/4096, so that a gain cannot round down to zero; the upper limit
  // of 64 matches the clamp in set_property().
  for (const auto& g : gains)
    g_object_class_install_property(
        oc, g.id,
        g_param_spec_double(g.name, g.nick, "White-balance gain, in steps of 1/4096",
                            1.0 / gain_one, 64, 1, prop_flags));
}

// The defaults are neutral: no matrix, contrast, brightness and hue at 0, saturation at 1. They
// must agree with the initial values in demosaic_settings, because GObject does not apply a spec's
// default to a new instance by itself.
void install_colour_properties(GObjectClass* oc) {
  g_object_class_install_property(
      oc, PROP_MATRIX,
      gst_param_spec_array(
          "matrix", "Colour matrix",
          "3x3 colour matrix row by row, \"<r_r, r_g, r_b, g_r, g_g, g_b, b_r, b_g, b_b>\" (rows: "
          "output red, green, blue; columns: camera red, green, blue; 1 = unity, steps of "
          "1/64); empty: none",
          g_param_spec_double("element", "Element", "One matrix element", matrix_min, matrix_max,
                              0, prop_flags),
          prop_flags));
  g_object_class_install_property(
      oc, PROP_CONTRAST,
      g_param_spec_double("contrast", "Contrast", "0 neutral; above raises, below lowers contrast "
                          "(matrix demosaic)", -1, 1, 0, prop_flags));
  g_object_class_install_property(
      oc, PROP_BRIGHTNESS,
      g_param_spec_double("brightness", "Brightness",
                          "Added to luma, 1 = full scale (matrix demosaic)", -1, 1, 0, prop_flags));
  g_object_class_install_property(
      oc, PROP_SATURATION,
      g_param_spec_double("saturation", "Saturation", "Chroma gain, 0 grey (matrix demosaic)", 0,
                          4, 1, prop_flags));
  g_object_class_install_property(
      oc, PROP_HUE,
      g_param_spec_double("hue", "Hue", "Chroma rotation in half-turns (matrix demosaic)", -1, 1,
                          0, prop_flags));
  g_object_class_install_property(
      oc, PROP_SMOOTH_GREEN,
      g_param_spec_boolean("smooth-green", "Smooth green",
                           "Smooth green in flat areas (edge demosaic)", FALSE, prop_flags));
  g_object_class_install_property(
      oc, PROP_PERCEPTUAL,
      g_param_spec_boolean("perceptual", "Perceptual",
                           "Interpolate in the gradient demosaic's perceptual curve (close to "
                           "sRGB) and return to linear light after it (gradient demosaic; "
                           "false: in linear light)",
                           TRUE, prop_flags));
}

}  // namespace

static void gst_tavrix_demosaic_class_init(GstTavrixDemosaicClass* klass) {
  // The category has to exist before the first log call of an instance.
  GST_DEBUG_CATEGORY_INIT(tavrix_demosaic_debug, "tavrixdemosaic", 0, "tavrix demosaic");
  auto* oc = G_OBJECT_CLASS(klass);
  oc->set_property = set_property;
  oc->get_property = get_property;
  oc->finalize = finalize;
  g_object_class_install_property(
      oc, PROP_METHOD,
      g_param_spec_enum("method", "Method", "Demosaic", demosaic_method_type(), 0, prop_flags));
  g_object_class_install_property(
      oc, PROP_BAYER,
      g_param_spec_enum("bayer", "Bayer layout",
                        "Colour order of a grey (GRAY8, GRAY16_LE) mosaic; video/x-bayer caps name "
                        "their own",
                        bayer_layout_type(), int(bayer_layout::rggb), prop_flags));
  install_level_properties(oc);
  install_colour_properties(oc);
  g_object_class_install_property(
      oc, PROP_THREADS,
      g_param_spec_int("threads", "Threads",
                       "Horizontal strips converted concurrently (equal to one call); 0: one per "
                       "processor",
                       0, 256, 1, prop_flags));

  auto* ec = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(
      ec, "tavrix demosaic", "Filter/Converter/Video",
      "Bayer mosaics (8 to 16 bits, MIPI RAW10/RAW12) to RGB or YUV with sensor levels, white "
      "balance, colour matrix and picture adjustments, by the tavrix module",
      "tavrix developers");
  // Both caps are created here and owned here; the pad templates hold references of their own, so
  // the two are released afterwards.
  GstCaps* sink = sink_template_caps();
  GstCaps* src = src_template_caps();
  gst_element_class_add_pad_template(ec, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sink));
  gst_element_class_add_pad_template(ec, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, src));
  gst_caps_unref(sink);
  gst_caps_unref(src);
  // Lists the two enum types as part of the plugin's interface, so that GStreamer's documentation
  // tools include them.
  gst_type_mark_as_plugin_api(demosaic_method_type(), GstPluginAPIFlags(0));
  gst_type_mark_as_plugin_api(bayer_layout_type(), GstPluginAPIFlags(0));

  auto* bc = GST_BASE_TRANSFORM_CLASS(klass);
  bc->transform_caps = transform_caps;
  bc->set_caps = set_caps;
  bc->get_unit_size = get_unit_size;
  bc->transform_size = transform_size;
  bc->propose_allocation = propose_allocation;
  bc->decide_allocation = decide_allocation;
  bc->transform = transform;
  // Loading at start makes a missing module fail the state change, before any caps or buffers
  // arrive.
  bc->start = tavrix_start_with_module;
  bc->stop = stop;
  // The output is a conversion in every case, so a buffer must not be handed on unchanged.
  bc->passthrough_on_same_caps = FALSE;
}

// The pool starts without threads and creates them at the first run with more than one strip; the
// stream waits for set_caps().
static void gst_tavrix_demosaic_init(GstTavrixDemosaic* self) {
  self->settings = new demosaic_settings();
  self->stream = nullptr;
  self->pool = new strip_pool();
}

// With GST_RANK_NONE automatic plugging passes the element over; a pipeline has to name it.
gboolean tavrix_demosaic_register(GstPlugin* plugin) {
  return gst_element_register(plugin, "tavrixdemosaic", GST_RANK_NONE, gst_tavrix_demosaic_get_type());
}
