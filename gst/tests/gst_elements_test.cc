// SPDX-License-Identifier: MIT
// The plugin's elements in running pipelines, with GStreamer's check
// library: every element's frames against tavrix-filter's bytes on the same
// input, the caps each element takes and refuses, the properties' ranges, a
// frame that cannot be converted, and long streams whose bytes do not depend
// on the number of threads.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// After the standard headers: the check library's macros (fail, ...) would
// rewrite their names.
#include <gst/app/gstappsink.h>
#include <gst/check/gstcheck.h>
#include <gst/check/gstharness.h>
#include <gst/video/video.h>

#include "strips.h"
#include "tavrix/img_filter.h"

namespace {

using bytes = std::vector<uint8_t>;

// A scratch folder for the test process (check forks each test), removed
// when the process ends.
std::string& scratch_folder() {
  // A function-local static, handed out by reference so that scratch_dir can fill it and
  // remove_scratch can read it. It stays empty in a process that never asks for a folder.
  static std::string dir;
  return dir;
}

// Exit handler. The test for an empty name keeps remove_all from being called when no folder was
// made.
void remove_scratch() {
  if (!scratch_folder().empty()) std::filesystem::remove_all(scratch_folder());
}

// Makes the folder on first use and returns the same one afterwards. With a process per test,
// tests do not see each other's files, which is why fixed file names are enough.
std::string scratch_dir() {
  std::string& dir = scratch_folder();
  if (dir.empty()) {
    // An array rather than a pointer to a literal, because mkdtemp writes the final name over the
    // X characters.
    char pattern[] = "/tmp/tavrix_gst_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    fail_unless(made != nullptr, "cannot make a scratch folder");
    dir = made;
    // Registered once, since dir is no longer empty on later calls. The static string was built
    // before this point, and exit handlers run in reverse order, so the string still exists when
    // remove_scratch reads it.
    std::atexit(remove_scratch);
  }
  return dir;
}

// Only joins the path. A name used twice within one test means the same file, which the next write
// replaces.
std::string scratch(const std::string& name) { return scratch_dir() + "/" + name; }

// The stream closes when the function returns, so the data has left its buffer before the tool or
// a pipeline opens the file.
void write_file(const std::string& path, const bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  fail_unless(f.good(), "cannot write %s", path.c_str());
}

// A missing file fails the test here, which also catches a tool run that reported success without
// writing its output.
bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  fail_unless(f.good(), "cannot read %s", path.c_str());
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Random samples of `bits` significant bits, 1 or 2 bytes each, with runs
// of flat and saturated values so that clamps and flat areas are reached.
bytes random_samples(size_t count, int bits, unsigned seed) {
  // The output sequence of mt19937 is fixed by the C++ standard, so a seed gives the same samples
  // on any machine and a failing case can be repeated.
  std::mt19937 rng(seed);
  const int sample_bytes = bits > 8 ? 2 : 1;
  // The largest sample value: 255 for 8 bits, 1023 for 10 bits and 65535 for 16 bits.
  const unsigned top = (1u << bits) - 1;
  bytes out(count * size_t(sample_bytes));
  unsigned flat = 0;
  for (size_t i = 0; i < count; ++i) {
    unsigned v = rng() & top;
    // Nine of each 97 samples form a run. At the start of the buffer samples 0, 3 and 6 are
    // saturated, and 1, 2, 4, 5, 7 and 8 share the flat value drawn at sample 0.
    if (i % 97 < 9) v = (i % 3 == 0) ? top : flat;  // short flat and saturated runs
    // Drawn after v is settled, so the first sample of a run still sees the previous flat value.
    // Moving this line up would change the bytes made from each seed.
    if (i % 97 == 0) flat = rng() & top;
    if (sample_bytes == 1) {
      out[i] = uint8_t(v);
    } else {
      // Low byte first, the order of the le formats in the caps.
      out[2 * i] = uint8_t(v);
      out[2 * i + 1] = uint8_t(v >> 8);
    }
  }
  return out;
}

// Runs the tool through the shell with its standard output dropped; error output stays visible in
// the test log. The arguments are not quoted, so paths must not contain spaces.
void run_tool(const std::string& args) {
  const std::string command = std::string(TAVRIX_FILTER_PATH) + " " + args + " >/dev/null";
  fail_unless(std::system(command.c_str()) == 0, "tavrix-filter failed: %s", command.c_str());
}

// One output frame with the lines of every plane packed tightly, as
// tavrix-filter writes raw frames.
bytes tight_frame(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  GstVideoInfo info;
  bytes out;
  // Mosaics and other caps without a GstVideoInfo are taken as the whole buffer, byte for byte,
  // including padding if there is any.
  if (!gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw") ||
      !gst_video_info_from_caps(&info, caps)) {
    GstMapInfo map;
    fail_unless(gst_buffer_map(buffer, &map, GST_MAP_READ));
    out.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    return out;
  }
  // Mapping as a video frame applies the buffer's video meta, so strides and plane offsets are the
  // real ones.
  GstVideoFrame frame;
  fail_unless(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ));
  for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
    const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    // Uses plane p as component p, which holds for the formats in these tests: packed RGB has one
    // plane, and Y444 has one component in each of three. A BGR line of 198 pixels gives 594
    // bytes, although GStreamer stores it in 596.
    const int line = GST_VIDEO_FRAME_COMP_WIDTH(&frame, p) * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, p);
    for (int y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p); ++y) {
      const uint8_t* l = data + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
      out.insert(out.end(), l, l + line);
    }
  }
  gst_video_frame_unmap(&frame);
  return out;
}

// What one pipeline run left behind. An empty error string means that the stream reached its end;
// frames pulled before an error stay in the list, so a test can also assert that there were none.
struct run_result {
  std::vector<bytes> frames;
  std::string output_format;  // of the last sample
  std::string colorimetry;    // of the last sample, when its caps name one
  std::string error;          // the first error message, with its details
  GQuark error_domain = 0;
  int error_code = 0;
};

// Runs "DESCRIPTION ! appsink name=out" to its end or its first error.
run_result run_pipeline(const std::string& description) {
  run_result r;
  GError* parse_error = nullptr;
  // With sync=false the sink does not wait for timestamps, so a stream marked as 30 frames a
  // second runs as fast as it converts.
  const std::string text = description + " ! appsink name=out sync=false";
  GstElement* pipeline = gst_parse_launch(text.c_str(), &parse_error);
  // Only a failure to link counts as a result of the test. A syntax error or an unknown element is
  // a mistake in the test itself or a missing plugin, and fails at once.
  if (parse_error) {
    // Elements whose caps cannot meet do not link: a refusal.
    fail_unless(parse_error->domain == GST_PARSE_ERROR &&
                    parse_error->code == GST_PARSE_ERROR_LINK,
                "cannot parse %s: %s", text.c_str(), parse_error->message);
    r.error = std::string("could not link: ") + parse_error->message;
    g_error_free(parse_error);
    // gst_parse_launch may report an error and still return a partly built pipeline, which has to
    // be released.
    if (pipeline) gst_object_unref(pipeline);
    return r;
  }
  // Returns a new reference, given back below with the one on the bus.
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  // A refusal shows on the bus as an error, like any other.
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  for (;;) {
    // Samples are drained before the bus is looked at, and the wait of 10 ms keeps the loop from
    // spinning. The bus is read only when no sample arrived in that time.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_MSECOND);
    if (sample) {
      r.frames.push_back(tight_frame(sample));
      const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
      if (const char* f = gst_structure_get_string(s, "format")) r.output_format = f;
      if (const char* c = gst_structure_get_string(s, "colorimetry")) r.colorimetry = c;
      gst_sample_unref(sample);
      continue;
    }
    if (GstMessage* m = gst_bus_pop_filtered(
            bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
      // The first error ends the run. Its message and debug text are joined, because the elements
      // put the reason in the debug part and tests search for it there.
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        GError* e = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(m, &e, &debug);
        r.error = std::string(e->message) + " | " + (debug ? debug : "");
        r.error_domain = e->domain;
        r.error_code = e->code;
        g_error_free(e);
        g_free(debug);
        gst_message_unref(m);
        break;
      }
      gst_message_unref(m);
      // EOS: the sink may still hold samples.
      while (GstSample* rest = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0)) {
        r.frames.push_back(tight_frame(rest));
        gst_sample_unref(rest);
      }
      break;
    }
  }
  // An element must be back in the NULL state before its last reference goes, or its threads and
  // resources would still be active.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return r;
}

// ---- every element against tavrix-filter ----

// How the input reaches the element: `source` is a pipeline fragment after
// "filesrc location=IN" with FRAME for one frame's bytes, W and H.
struct identity_case {
  // Names the case in the failure messages; nothing looks it up.
  const char* name;
  // bits is the depth of the samples that random_samples makes, so 10 bits stored in 16 stay at or
  // below 1023. frames is the length of the stream.
  int width, height, bits, frames;
  // Joined directly after the file's location, so it either continues filesrc's properties with
  // blocksize or starts with "!" to add a parser.
  const char* source;  // caps or parser
  const char* elements;
  const char* tool;    // tavrix-filter's arguments before INPUT OUTPUT
  // A negative value asks for padded lines: -384 stores each line in 384 bytes for the element,
  // while the tool still gets tight samples.
  int packed_stride;   // 0: samples stored as they are; else RAW10/12 bytes per line
  // 16: tavrix-filter reads the samples x 257 as a 16-bit mosaic; 8: the
  // 16-bit samples rounded to 8 bits (what the pre-pass makes of them when
  // the output has the other depth, which the program has no pair for).
  int tool_depth = 0;
};

// Each row pairs element properties with the tool options that must give the same bytes, so both
// strings have to be changed together. A packed stride is the line in bytes: 160 pixels take 200
// at 10 bits and 240 at 12. The 10-bit and 14-bit rows name 1023 and 16383 as white level, because
// the tool reads those files as 16-bit mosaics and cannot know the smaller range.
const identity_case identity_cases[] = {
    {"matrix rggb to BGRx, the defaults", 192, 96, 8, 2,
     "blocksize=FRAME ! video/x-bayer,format=rggb,width=W,height=H,framerate=30/1", "tavrixdemosaic",
     "demosaic-matrix --size WxH --format bayer_rggb8", 0},
    {"matrix grbg to BGR, adjustments at their ends", 192, 96, 8, 1,
     "blocksize=FRAME ! video/x-bayer,format=grbg,width=W,height=H,framerate=30/1",
     "tavrixdemosaic contrast=-1 brightness=0.25 saturation=4 hue=-1 ! video/x-raw,format=BGR",
     "demosaic-matrix --size WxH --format bayer_grbg8 --to RGB3 --contrast -1 --brightness 0.25 "
     "--saturation 4 --hue -1", 0},
    {"matrix gbrg to Y444 with a colour matrix", 192, 96, 8, 1,
     "blocksize=FRAME ! video/x-bayer,format=gbrg,width=W,height=H,framerate=30/1",
     "tavrixdemosaic matrix=\"<1.5,-0.25,-0.25,-0.125,1.25,-0.125,0,-0.5,1.5>\" contrast=0.4 ! "
     "video/x-raw,format=Y444",
     "demosaic-matrix --size WxH --format bayer_gbrg8 --to YU8p --matrix "
     "1.5,-0.25,-0.25,-0.125,1.25,-0.125,0,-0.5,1.5 --contrast 0.4", 0},
    {"matrix bggr to BGRA with white balance", 192, 96, 8, 1,
     "blocksize=FRAME ! video/x-bayer,format=bggr,width=W,height=H,framerate=30/1",
     "tavrixdemosaic wb-red=1.75 wb-blue=1.3 black-level=16 ! video/x-raw,format=BGRA",
     "demosaic-matrix --size WxH --format bayer_bggr8 --wb 1.75,1,1.3 --black-level 16", 0},
    {"matrix bggr16le to 16-bit RGB, the defaults", 160, 64, 16, 2,
     "blocksize=FRAME ! video/x-bayer,format=bggr16le,width=W,height=H,framerate=30/1",
     "tavrixdemosaic", "demosaic-matrix --size WxH --format bayer_bggr16le", 0},
    {"matrix rggb16le to Y444_16LE, matrix and saturation", 160, 64, 16, 1,
     "blocksize=FRAME ! video/x-bayer,format=rggb16le,width=W,height=H,framerate=30/1",
     "tavrixdemosaic matrix=\"<1.2,-0.1,-0.1,-0.1,1.2,-0.1,-0.1,-0.1,1.2>\" saturation=1.4 ! "
     "video/x-raw,format=Y444_16LE",
     "demosaic-matrix --size WxH --format bayer_rggb16le --to YUGp --matrix "
     "1.2,-0.1,-0.1,-0.1,1.2,-0.1,-0.1,-0.1,1.2 --saturation 1.4", 0},
    {"matrix grbg10le: ten bits to full scale", 160, 64, 10, 1,
     "blocksize=FRAME ! video/x-bayer,format=grbg10le,width=W,height=H,framerate=30/1",
     "tavrixdemosaic", "demosaic-matrix --size WxH --format bayer_grbg16le --white-level 1023", 0},
    {"matrix gbrg12le with levels per channel", 160, 64, 12, 1,
     "blocksize=FRAME ! video/x-bayer,format=gbrg12le,width=W,height=H,framerate=30/1",
     "tavrixdemosaic black-level-red=256 black-level-green-red=240 black-level-green-blue=250 "
     "black-level-blue=260 white-level=4000 wb-red=2.1 wb-green=0.9 wb-blue=1.6 ! "
     "video/x-raw,format=Y444_16LE",
     "demosaic-matrix --size WxH --format bayer_gbrg16le --to YUGp --black-level "
     "256,240,250,260 --white-level 4000 --wb 2.1,0.9,1.6", 0},
    {"matrix rggb14le", 160, 64, 14, 1,
     "blocksize=FRAME ! video/x-bayer,format=rggb14le,width=W,height=H,framerate=30/1",
     "tavrixdemosaic", "demosaic-matrix --size WxH --format bayer_rggb16le --white-level 16383", 0},
    {"matrix packed RAW10", 160, 64, 10, 2,
     "blocksize=FRAME ! video/x-bayer,format=rggb10p,width=W,height=H,framerate=30/1",
     "tavrixdemosaic", "demosaic-matrix --size WxH --format bayer_rggb10p", 200},
    {"matrix packed RAW12 with black level", 160, 64, 12, 1,
     "blocksize=FRAME ! video/x-bayer,format=bggr12p,width=W,height=H,framerate=30/1",
     "tavrixdemosaic black-level=128", "demosaic-matrix --size WxH --format bayer_bggr12p "
     "--black-level 128", 240},
    {"matrix of a grey GRAY16_LE mosaic with padded lines", 160, 64, 16, 2,
     "! rawvideoparse format=gray16-le width=W height=H plane-strides=<384>",
     "tavrixdemosaic bayer=gbrg", "demosaic-matrix --size WxH --format bayer_gbrg16le", -384},
    {"matrix of a grey GRAY8 mosaic, width not a multiple of 4", 198, 64, 8, 1,
     "! rawvideoparse format=gray8 width=W height=H plane-strides=<198>",
     "tavrixdemosaic bayer=grbg", "demosaic-matrix --size WxH --format bayer_grbg8", 0},
    {"matrix of an 8-bit mosaic to 16-bit RGB", 192, 96, 8, 1,
     "blocksize=FRAME ! video/x-bayer,format=rggb,width=W,height=H,framerate=30/1",
     "tavrixdemosaic saturation=1.3 ! video/x-raw,format=BGRA64_LE",
     "demosaic-matrix --size WxH --format bayer_rggb16le --saturation 1.3", 0, 16},
    {"matrix of a 16-bit mosaic to Y444", 192, 96, 16, 1,
     "blocksize=FRAME ! video/x-bayer,format=bggr16le,width=W,height=H,framerate=30/1",
     "tavrixdemosaic hue=0.3 ! video/x-raw,format=Y444",
     "demosaic-matrix --size WxH --format bayer_bggr8 --to YU8p --hue 0.3", 0, 8},
    {"edge rggb to BGRx, the defaults", 192, 96, 8, 2,
     "blocksize=FRAME ! video/x-bayer,format=rggb,width=W,height=H,framerate=30/1",
     "tavrixdemosaic method=edge", "demosaic-edge --size WxH --format bayer_rggb8", 0},
    {"edge bggr to BGR, smoothing and a matrix", 192, 96, 8, 1,
     "blocksize=FRAME ! video/x-bayer,format=bggr,width=W,height=H,framerate=30/1",
     "tavrixdemosaic method=edge smooth-green=true matrix=\"<1.25,-0.25,0,0,1,0,0,-0.25,1.25>\" ! "
     "video/x-raw,format=BGR",
     "demosaic-edge --size WxH --format bayer_bggr8 --to RGB3 --smooth-green --matrix "
     "1.25,-0.25,0,0,1,0,0,-0.25,1.25", 0},
    {"edge of a 16-bit mosaic through the levels", 192, 96, 16, 1,
     "blocksize=FRAME ! video/x-bayer,format=gbrg16le,width=W,height=H,framerate=30/1",
     "tavrixdemosaic method=edge black-level=100 white-level=60000 wb-red=1.5",
     "demosaic-edge --size WxH --format bayer_gbrg16le --black-level 100 --white-level 60000 "
     "--wb 1.5,1,1", 0},
    {"edge of packed RAW12", 192, 96, 12, 1,
     "blocksize=FRAME ! video/x-bayer,format=grbg12p,width=W,height=H,framerate=30/1",
     "tavrixdemosaic method=edge", "demosaic-edge --size WxH --format bayer_grbg12p", 288},
    {"tone mapping of a mosaic, the defaults, three frames", 128, 64, 16, 3,
     "blocksize=FRAME ! video/x-bayer,format=bggr16le,width=W,height=H,framerate=30/1",
     "tavrixtonemap", "tonemap --size WxH --format bayer_bggr16le", 0},
    {"tone mapping of grey frames", 128, 64, 16, 2,
     "! rawvideoparse format=gray16-le width=W height=H",
     "tavrixtonemap intensity=1.5 global-mix=0.3 global-level=0.4 contrast=0.8 gain=1.5 offset=0.01",
     "tonemap --size WxH --format gray16le --mono --intensity 1.5 --global-mix 0.3 --global-level "
     "0.4 --contrast 0.8 --gain 1.5 --offset 0.01", 0},
    {"sharpen grey", 128, 64, 16, 2, "! rawvideoparse format=gray16-le width=W height=H",
     "tavrixsharpen sharpness=6 denoise=12",
     "sharpen --size WxH --format gray16le --sharpness 6 --denoise 12", 0},
    {"sharpen Y444_16LE", 128, 64, 16, 1, "! rawvideoparse format=y444-16le width=W height=H",
     "tavrixsharpen sharpness=14 denoise=25",
     "sharpen --size WxH --format yuv444p16le --sharpness 14 --denoise 25", 0},
    {"sharpen Y444_16LE, chroma only", 128, 64, 16, 1,
     "! rawvideoparse format=y444-16le width=W height=H", "tavrixsharpen denoise=-1",
     "sharpen --size WxH --format yuv444p16le --denoise -1", 0},
    {"yuv2rgb Y444 to BGRx", 128, 64, 8, 2, "! rawvideoparse format=y444 width=W height=H",
     "tavrixyuv2rgb", "yuv2rgb --size WxH --format yuv444p", 0},
    {"yuv2rgb Y444 to BGR", 128, 64, 8, 1, "! rawvideoparse format=y444 width=W height=H",
     "tavrixyuv2rgb ! video/x-raw,format=BGR", "yuv2rgb --size WxH --format yuv444p --to RGB3", 0},
    {"yuv2rgb Y444_16LE to 16-bit RGB", 128, 64, 16, 1,
     "! rawvideoparse format=y444-16le width=W height=H", "tavrixyuv2rgb",
     "yuv2rgb --size WxH --format yuv444p16le", 0},
};

// Continues behind the inserted text, so a replacement that contains the search text is not
// replaced again. The search text must not be empty, or the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Fills in the placeholders of a case. W and H are replaced only within "WxH", "width=W" and
// "height=H", so the same letters elsewhere, as in "--white-level" or "RAW", are left alone. A
// text without FRAME ignores frame_bytes.
std::string sized(const std::string& text, const identity_case& c, size_t frame_bytes) {
  std::string t = replace_all(text, "FRAME", std::to_string(frame_bytes));
  t = replace_all(t, "WxH", std::to_string(c.width) + "x" + std::to_string(c.height));
  t = replace_all(t, "width=W", "width=" + std::to_string(c.width));
  return replace_all(t, "height=H", "height=" + std::to_string(c.height));
}

// The frame as the element reads it and as tavrix-filter reads it: the
// same samples, in padded lines for the element when the case says so.
struct case_input {
  // Equal unless the case asks for padding or for another depth on the tool's side.
  bytes element, tool;
};

// Returns one frame in both forms. The cases are tried in order: packed lines, samples widened to
// 16 bits, samples narrowed to 8 bits, plain tight lines, and padded lines last. The same seed
// gives the same frame.
case_input make_frame(const identity_case& c, unsigned seed) {
  // Planar sources are recognised by the parser's format name; they hold three samples per pixel,
  // the other sources one.
  const bool planar = std::strstr(c.source, "y444") != nullptr;
  const size_t samples = size_t(c.width) * size_t(c.height) * (planar ? 3 : 1);
  if (c.packed_stride > 0) {
    // Packed lines are random bytes: every byte pattern is valid.
    std::mt19937 rng(seed);
    // The whole stride is filled, and the same stride is passed to the tool through --stride.
    bytes frame(size_t(c.packed_stride) * size_t(c.height));
    for (uint8_t& b : frame) b = uint8_t(rng());
    return {frame, frame};
  }
  const bytes tight = random_samples(samples, c.bits, seed);
  if (c.tool_depth == 16) {
    bytes wide(2 * tight.size());
    for (size_t i = 0; i < tight.size(); ++i) {
      // Multiplying by 257 repeats the byte, so 0xAB becomes 0xABAB and 255 becomes 65535: full
      // scale stays full scale.
      const unsigned v = tight[i] * 257u;
      wide[2 * i] = uint8_t(v);
      wide[2 * i + 1] = uint8_t(v >> 8);
    }
    return {tight, wide};
  }
  if (c.tool_depth == 8) {
    bytes narrow(tight.size() / 2);
    for (size_t i = 0; i < narrow.size(); ++i) {
      const uint64_t v = tight[2 * i] | unsigned(tight[2 * i + 1]) << 8;
      // Done in integers, so the expected bytes do not depend on floating point. 128 gives 130815
      // / 131070 = 0, 129 gives 131325 / 131070 = 1, and 65535 gives 255.
      narrow[i] = uint8_t((2 * v * 255 + 65535) / 131070);  // v x 255 / 65535, halves up
    }
    return {tight, narrow};
  }
  if (c.packed_stride == 0) return {tight, tight};
  // Padded lines: -packed_stride bytes from line to line, padding 0xA5.
  const size_t line = tight.size() / size_t(c.height), stride = size_t(-c.packed_stride);
  bytes padded(stride * size_t(c.height), 0xA5);
  for (int y = 0; y < c.height; ++y)
    std::memcpy(padded.data() + size_t(y) * stride, tight.data() + size_t(y) * line, line);
  return {padded, tight};
}

// Runs the tool once per frame and the pipeline once for the whole stream, then compares frame by
// frame. State carried wrongly from one frame to the next would therefore show as a difference in
// the second or a later frame.
GST_START_TEST(frames_equal_tavrix_filter) {
  const identity_case& c = identity_cases[__i__];
  bytes element_stream;
  std::vector<bytes> want;
  size_t frame_bytes = 0;
  for (int f = 0; f < c.frames; ++f) {
    // Distinct for each case and frame as long as a case has fewer than 1000 frames, so a frame
    // delivered twice or out of order does not match.
    const case_input in = make_frame(c, unsigned(1000 * __i__ + f));
    // The same for all frames of a case. It becomes filesrc's blocksize, which makes each buffer
    // exactly one frame.
    frame_bytes = in.element.size();
    element_stream.insert(element_stream.end(), in.element.begin(), in.element.end());
    const std::string tool_in = scratch("tool_in.raw"), tool_out = scratch("tool_out.raw");
    write_file(tool_in, in.tool);
    // The tool's texts contain no FRAME, so the size given here is not used.
    std::string args = sized(c.tool, c, 0);
    // Only packed rows pass a stride. For padded rows the tool's file is tight, so a stride would
    // be wrong there.
    if (c.packed_stride > 0) args += " --stride " + std::to_string(c.packed_stride);
    run_tool(args + " " + tool_in + " " + tool_out);
    want.push_back(read_file(tool_out));
  }
  const std::string stream = scratch("stream.raw");
  write_file(stream, element_stream);
  const run_result got = run_pipeline("filesrc location=" + stream + " " +
                                      sized(c.source, c, frame_bytes) + " ! " + c.elements);
  fail_unless(got.error.empty(), "%s: %s", c.name, got.error.c_str());
  // Checked before the comparison, which indexes got.frames by the expected count.
  fail_unless(got.frames.size() == want.size(), "%s: %zu frames, expected %zu", c.name,
              got.frames.size(), want.size());
  for (size_t f = 0; f < want.size(); ++f) {
    fail_unless(got.frames[f].size() == want[f].size(), "%s: frame %zu has %zu bytes, expected %zu",
                c.name, f, got.frames[f].size(), want[f].size());
    // Finds the first differing byte for the message; its position divided by the line length
    // tells which line is wrong, often enough to see whether a strip boundary is involved.
    size_t first = 0;
    while (first < want[f].size() && got.frames[f][first] == want[f][first]) ++first;
    fail_unless(first == want[f].size(), "%s: frame %zu differs first at byte %zu", c.name, f,
                first);
  }
}
GST_END_TEST;

// ---- the gradient demosaic against one call of the module ----

// tavrix-filter has no subcommand of the gradient demosaic: its frames
// (strips on threads, the element's records) must equal one call of the
// module's filter on the whole frame.
bytes module_gradient(const bytes& mosaic, int w, int h, uint32_t src_code, uint32_t dst_code,
                      const demosaic_params& params) {
  // Loaded once per process and never closed, as the filter pointers point into it. RTLD_LOCAL
  // keeps its symbols out of the test program's own lookups.
  static void* module = dlopen(TAVRIX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  fail_unless(module != nullptr, "cannot load %s", TAVRIX_MODULE_PATH);
  // Two steps lead to the filter: the exported function returns a family's getter by name, and the
  // getter returns the function that fits the two image types.
  auto lookup = reinterpret_cast<void* (*)(const char*)>(
      dlsym(module, "tavrix_img_filter_get_function_address"));
  auto getter = reinterpret_cast<filter_getter>(lookup(TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT));
  fail_unless(getter != nullptr);
  // The four 8-bit Bayer codes have one byte per sample; any other source code counts as two.
  const int src_bytes = src_code == TAVRIX_FOURCC_RGGB || src_code == TAVRIX_FOURCC_GRBG ||
                                src_code == TAVRIX_FOURCC_GBRG || src_code == TAVRIX_FOURCC_BA81
                            ? 1
                            : 2;
  const int planes = dst_code == TAVRIX_FOURCC_YUGP ? 3 : 1;
  // Bytes per output line: four per pixel for BGRx, three for BGR, eight for 16-bit RGB. The
  // remaining case is a plane of 16-bit samples with two.
  const int pitch = dst_code == TAVRIX_FOURCC_RGB4   ? 4 * w
                    : dst_code == TAVRIX_FOURCC_RGB3 ? 3 * w
                    : dst_code == TAVRIX_FOURCC_RGB6 ? 8 * w
                                                     : 2 * w;
  // The planes lie one after another in a single block, with no padding between lines or planes.
  // That is also the layout tight_frame produces, so the two can be compared directly.
  bytes out(size_t(pitch) * size_t(h) * size_t(planes), 0);
  // image_buffer has one data pointer for sources and destinations alike, which is why the
  // constness has to be cast away here.
  image_buffer src{src_code, w, h, w * src_bytes, {0}, const_cast<uint8_t*>(mosaic.data()), 0, 0};
  image_buffer dst{dst_code, w, h, pitch, {0}, out.data(), pitch * h, TAVRIX_IMAGE_FLAG_TOP_DOWN};
  // The types repeat the records' sizes and pitches, so the filter is selected for exactly the
  // images it is then called with.
  const image_type st{src.fourcc, w, h, src.pitch}, dt{dst.fourcc, w, h, dst.pitch};
  auto filter = reinterpret_cast<transform_by_gradient_fn>(getter(&dt, &st, TAVRIX_CPU_FEATURE_AVX2));
  fail_unless(filter != nullptr);
  // One call over the full height, without strips or threads, is the reference the element has to
  // reproduce.
  filter(&dst, &src, &params);
  return out;
}

// src_code and dst_code describe to the module what format and elements describe to the pipeline.
struct gradient_case {
  const char* name;
  int width, height, bits;
  const char* format;  // of the caps
  uint32_t src_code, dst_code;
  const char* elements;
  // These repeat what the elements string sets, as nothing parses that string. perceptual is true
  // unless the string turns it off.
  bool matrix, perceptual;
};

// The thread counts differ on purpose: the element's strips have to join without a seam for the
// result to equal a single call.
const gradient_case gradient_cases[] = {
    {"8-bit rggb to BGRx, perceptual by default, 4 threads", 192, 96, 8, "rggb", TAVRIX_FOURCC_RGGB,
     TAVRIX_FOURCC_RGB4, "tavrixdemosaic method=gradient threads=4", false, true},
    {"8-bit grbg to BGR, 2 threads", 192, 96, 8, "grbg", TAVRIX_FOURCC_GRBG, TAVRIX_FOURCC_RGB3,
     "tavrixdemosaic method=gradient threads=2 ! video/x-raw,format=BGR", false, true},
    {"16-bit bggr to 16-bit RGB in linear light, 3 threads", 160, 96, 16, "bggr16le",
     TAVRIX_FOURCC_BG16, TAVRIX_FOURCC_RGB6,
     "tavrixdemosaic method=gradient perceptual=false threads=3", false, false},
    {"16-bit gbrg to Y444_16LE with a matrix, 4 threads", 160, 96, 16, "gbrg16le",
     TAVRIX_FOURCC_GB16, TAVRIX_FOURCC_YUGP,
     "tavrixdemosaic method=gradient threads=4 matrix=\"<1.5,-0.25,-0.25,-0.125,1.25,-0.125,0,-0.5,1.5>\" "
     "! video/x-raw,format=Y444_16LE",
     true, true},
};

// Builds by hand the parameter record the element should arrive at from its properties, and
// compares a single frame byte for byte.
GST_START_TEST(gradient_frames_equal_one_module_call) {
  const gradient_case& c = gradient_cases[__i__];
  const bytes frame = random_samples(size_t(c.width) * size_t(c.height), c.bits, 500 + unsigned(__i__));
  demosaic_params p{};
  // The numbers of the matrix written in the last gradient case; change both together. They are
  // binary fractions, so text and float literal give the same value.
  const float matrix[9] = {1.5f, -0.25f, -0.25f, -0.125f, 1.25f, -0.125f, 0, -0.5f, 1.5f};
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // An identity is stored even when apply_matrix is false, so the record holds defined values
  // either way.
  std::memcpy(p.matrix, c.matrix ? matrix : identity, sizeof p.matrix);
  p.apply_matrix = c.matrix;
  p.perceptual = c.perceptual;
  p.significant_bits = 16;
  const bytes want = module_gradient(frame, c.width, c.height, c.src_code, c.dst_code, p);
  const std::string input = scratch("gradient.raw");
  write_file(input, frame);
  // The file holds exactly one block, so the pipeline delivers one frame and then ends.
  const run_result got = run_pipeline(
      "filesrc location=" + input + " blocksize=" + std::to_string(frame.size()) +
      " ! video/x-bayer,format=" + c.format + ",width=" + std::to_string(c.width) +
      ",height=" + std::to_string(c.height) + ",framerate=30/1 ! " + c.elements);
  fail_unless(got.error.empty(), "%s: %s", c.name, got.error.c_str());
  fail_unless(got.frames.size() == 1, "%s: %zu frames", c.name, got.frames.size());
  fail_unless(got.frames[0] == want, "%s: the frame differs from one call of the module", c.name);
}
GST_END_TEST;

// ---- buffers with a video meta, properties changed between frames ----

GstBuffer* buffer_of(const bytes& data) {
  // Copies the bytes into a new buffer with no meta attached. The caller owns it; pushing it into
  // a harness hands that ownership over.
  GstBuffer* b = gst_buffer_new_allocate(nullptr, data.size(), nullptr);
  gst_buffer_fill(b, 0, data.data(), data.size());
  return b;
}

// The whole buffer as it lies in memory, padding included. It compares directly with the tool's
// output only for formats whose lines need no padding.
bytes buffer_bytes(GstBuffer* b) {
  GstMapInfo map;
  fail_unless(gst_buffer_map(b, &map, GST_MAP_READ));
  bytes out(map.data, map.data + map.size);
  gst_buffer_unmap(b, &map);
  return out;
}

// Converts one frame with the tool. Both files are reused on each call, so the result is read back
// before the next call writes over it.
bytes tool_frame(const std::string& args, const bytes& input) {
  const std::string in = scratch("harness_in.raw"), out = scratch("harness_out.raw");
  write_file(in, input);
  run_tool(args + " " + in + " " + out);
  return read_file(out);
}

// Packed RAW12 lines 40 bytes longer than their pixels, 64 bytes into the
// buffer, as a camera driver's video meta describes them.
GST_START_TEST(packed_lines_where_the_video_meta_puts_them) {
  // A line has 160 * 3 / 2 = 240 bytes, so the stride is 280 and the first line starts at byte 64.
  const int w = 160, h = 64, line = w * 3 / 2, stride = line + 40, offset = 64;
  std::mt19937 rng(9);
  bytes padded(size_t(stride) * h);
  // The padding is random as well. If the element read from the wrong place, the bytes there would
  // look like pixels and the result would differ.
  for (uint8_t& b : padded) b = uint8_t(rng());
  // The tool has no offset to skip: its file starts with the first line, and --stride 280 accounts
  // for the padding.
  const bytes want = tool_frame("demosaic-matrix --size 160x64 --format bayer_gbrg12p --stride " +
                                    std::to_string(stride) + " --saturation 0.8",
                                padded);
  // Filler in front of the first line, so ignoring the meta's offset would shift the picture and
  // be noticed.
  bytes in(size_t(offset), 0xEE);
  in.insert(in.end(), padded.begin(), padded.end());
  GstHarness* harness = gst_harness_new("tavrixdemosaic");
  g_object_set(harness->element, "saturation", 0.8, nullptr);
  gst_harness_set_src_caps_str(harness,
                               "video/x-bayer,format=gbrg12p,width=160,height=64,framerate=30/1");
  GstBuffer* buffer = buffer_of(in);
  gsize offsets[4] = {gsize(offset), 0, 0, 0};
  gint strides[4] = {stride, 0, 0, 0};
  // Video formats do not cover packed mosaics, hence UNKNOWN. The element has to rely on the
  // offset and stride of plane 0.
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_UNKNOWN, w,
                                 h, 1, offsets, strides);
  // Hands the buffer over, so only the output is released below.
  GstBuffer* out = gst_harness_push_and_pull(harness, buffer);
  fail_unless(out != nullptr);
  fail_unless(buffer_bytes(out) == want, "the frame differs from tavrix-filter --stride");
  gst_buffer_unref(out);
  gst_harness_teardown(harness);
}
GST_END_TEST;

// The cached tone curve follows the parameters from frame to frame.
GST_START_TEST(tone_parameters_changed_between_frames) {
  // Must agree with the sizes spelled out in the caps and in the tool's arguments further down.
  const int w = 128, h = 64;
  GstHarness* harness = gst_harness_new("tavrixtonemap");
  // With several strips there are several state records, so a curve left stale in any one of them
  // would show in its part of the frame.
  g_object_set(harness->element, "threads", 3, nullptr);
  gst_harness_set_src_caps_str(harness,
                               "video/x-bayer,format=rggb16le,width=128,height=64,framerate=30/1");
  const struct {
    const char *property, *value, *tool;
  } steps[] = {{nullptr, nullptr, ""},
               {"intensity", "2", " --intensity 2"},
               {"contrast", "0.25", " --intensity 2 --contrast 0.25"},
               {"intensity", "0", " --contrast 0.25"}};
  // One harness serves all steps and its caps are set once, so the element cannot profit from a
  // renegotiation to refresh its state.
  for (size_t i = 0; i < G_N_ELEMENTS(steps); ++i) {
    if (steps[i].property)
      gst_util_set_object_arg(G_OBJECT(harness->element), steps[i].property, steps[i].value);
    // A new frame for each step, so an output left over from the step before cannot match.
    const bytes frame = random_samples(size_t(w) * h, 16, 40 + unsigned(i));
    const bytes want =
        tool_frame(std::string("tonemap --size 128x64 --format bayer_rggb16le") + steps[i].tool, frame);
    GstBuffer* out = gst_harness_push_and_pull(harness, buffer_of(frame));
    fail_unless(out != nullptr);
    fail_unless(buffer_bytes(out) == want, "frame %zu differs from tavrix-filter%s", i, steps[i].tool);
    gst_buffer_unref(out);
  }
  gst_harness_teardown(harness);
}
GST_END_TEST;

// A method changed while the caps stay the same takes effect on the next
// frame.
GST_START_TEST(method_changed_between_frames) {
  // The caps are set a single time, before the loop; only the property changes from then on.
  GstHarness* harness = gst_harness_new("tavrixdemosaic");
  gst_harness_set_src_caps_str(harness,
                               "video/x-bayer,format=bggr,width=128,height=64,framerate=30/1");
  // Ends on the first method again, to catch an element that switches once but does not switch
  // back.
  for (const char* method : {"matrix", "edge", "matrix"}) {
    gst_util_set_object_arg(G_OBJECT(harness->element), "method", method);
    // The same seed each time: the input is identical, so the method alone accounts for a change
    // in the output.
    const bytes frame = random_samples(128 * 64, 8, 60);
    // The tool's subcommands are named after the methods, so the name completes the command.
    const bytes want = tool_frame(std::string("demosaic-") + method +
                                      " --size 128x64 --format bayer_bggr8",
                                  frame);
    GstBuffer* out = gst_harness_push_and_pull(harness, buffer_of(frame));
    fail_unless(out != nullptr);
    fail_unless(buffer_bytes(out) == want, "the %s frame differs from tavrix-filter", method);
    gst_buffer_unref(out);
  }
  gst_harness_teardown(harness);
}
GST_END_TEST;

// ---- caps negotiation ----

struct caps_case {
  // Shown in the failure messages, like the names in the other tables.
  const char* name;
  int width, height;
  // Holds the media type and format only; the test appends width, height and framerate to it.
  const char* input;     // caps of the stream, W and H replaced
  // Bytes per pixel over all planes, so 16-bit Y444 has 6. For raw video the size from
  // GstVideoInfo is used instead.
  int sample_bytes;      // of the input, for its buffer size (planes: 3 x)
  const char* elements;
  // Null stands for a refusal, which may come as a failed link or as an error on the bus;
  // run_pipeline reports both through the error string.
  const char* format;    // the negotiated output format, or null when refused
};

// Limits are tested from both sides where that matters: the 8-bit matrix method refuses a width of
// 18 and takes 20. Rows without a format after the element check the default choice, and rows with
// a filter check that other outputs are reachable or refused.
const caps_case caps_cases[] = {
    {"8-bit mosaic: RGB4 by default", 64, 32, "video/x-bayer,format=rggb", 1, "tavrixdemosaic", "BGRx"},
    {"16-bit mosaic: RGB6 by default", 64, 32, "video/x-bayer,format=bggr16le", 2, "tavrixdemosaic",
     "BGRA64_LE"},
    {"10-bit mosaic: RGB6 by default", 64, 32, "video/x-bayer,format=grbg10le", 2, "tavrixdemosaic",
     "BGRA64_LE"},
    {"grey 8-bit mosaic", 64, 32, "video/x-raw,format=GRAY8", 1, "tavrixdemosaic", "BGRx"},
    {"8-bit mosaic to 16-bit Y444", 64, 32, "video/x-bayer,format=gbrg", 1,
     "tavrixdemosaic ! video/x-raw,format=Y444_16LE", "Y444_16LE"},
    {"16-bit mosaic to BGR", 64, 32, "video/x-bayer,format=rggb16le", 2,
     "tavrixdemosaic ! video/x-raw,format=BGR", "BGR"},
    {"edge: BGRx by default from 16 bits", 64, 32, "video/x-bayer,format=rggb16le", 2,
     "tavrixdemosaic method=edge", "BGRx"},
    {"edge makes no Y444", 64, 32, "video/x-bayer,format=rggb", 1,
     "tavrixdemosaic method=edge ! video/x-raw,format=Y444", nullptr},
    {"edge makes no 16-bit RGB", 64, 32, "video/x-bayer,format=rggb", 1,
     "tavrixdemosaic method=edge ! video/x-raw,format=BGRA64_LE", nullptr},
    {"gradient: 16-bit RGB by default from 16 bits", 64, 32, "video/x-bayer,format=rggb16le", 2,
     "tavrixdemosaic method=gradient", "BGRA64_LE"},
    {"gradient: BGRx by default from 8 bits", 64, 32, "video/x-bayer,format=rggb", 1,
     "tavrixdemosaic method=gradient", "BGRx"},
    {"gradient makes no 8-bit Y444", 64, 32, "video/x-bayer,format=rggb", 1,
     "tavrixdemosaic method=gradient ! video/x-raw,format=Y444", nullptr},
    {"gradient below its height", 64, 6, "video/x-bayer,format=rggb", 1,
     "tavrixdemosaic method=gradient", nullptr},
    {"no RGBx", 64, 32, "video/x-bayer,format=rggb", 1, "tavrixdemosaic ! video/x-raw,format=RGBx",
     nullptr},
    {"odd width", 63, 32, "video/x-bayer,format=rggb", 1, "tavrixdemosaic", nullptr},
    {"odd height", 64, 31, "video/x-bayer,format=rggb", 1, "tavrixdemosaic", nullptr},
    {"matrix below its 8-bit width", 18, 32, "video/x-bayer,format=rggb", 1, "tavrixdemosaic", nullptr},
    {"matrix at its 8-bit width", 20, 32, "video/x-bayer,format=rggb", 1, "tavrixdemosaic", "BGRx"},
    {"matrix at its 16-bit width", 12, 32, "video/x-bayer,format=rggb16le", 2, "tavrixdemosaic",
     "BGRA64_LE"},
    {"matrix below its height", 64, 2, "video/x-bayer,format=rggb16le", 2, "tavrixdemosaic", nullptr},
    {"edge below its width", 34, 32, "video/x-bayer,format=rggb", 1, "tavrixdemosaic method=edge",
     nullptr},
    {"RAW10 width not a multiple of 4", 66, 32, "video/x-bayer,format=rggb10p", 2, "tavrixdemosaic",
     nullptr},
    {"big-endian mosaics are not taken", 64, 32, "video/x-bayer,format=rggb16be", 2,
     "tavrixdemosaic", nullptr},
    {"tone mapping keeps its caps", 64, 32, "video/x-bayer,format=gbrg16le", 2, "tavrixtonemap",
     "gbrg16le"},
    {"tone mapping of grey", 64, 32, "video/x-raw,format=GRAY16_LE", 2, "tavrixtonemap", "GRAY16_LE"},
    {"tone mapping takes no 8-bit mosaic", 64, 32, "video/x-bayer,format=rggb", 1, "tavrixtonemap",
     nullptr},
    {"tone mapping below its width", 14, 32, "video/x-raw,format=GRAY16_LE", 2, "tavrixtonemap",
     nullptr},
    {"sharpen Y444_16LE", 64, 32, "video/x-raw,format=Y444_16LE", 6, "tavrixsharpen", "Y444_16LE"},
    {"sharpen takes no 8-bit Y444", 64, 32, "video/x-raw,format=Y444", 3, "tavrixsharpen", nullptr},
    {"yuv2rgb: BGRx from Y444 by default", 64, 32, "video/x-raw,format=Y444", 3, "tavrixyuv2rgb",
     "BGRx"},
    {"yuv2rgb: 16-bit RGB from Y444_16LE", 64, 32, "video/x-raw,format=Y444_16LE", 6,
     "tavrixyuv2rgb", "BGRA64_LE"},
    {"yuv2rgb: no BGRx from 16 bits", 64, 32, "video/x-raw,format=Y444_16LE", 6,
     "tavrixyuv2rgb ! video/x-raw,format=BGRx", nullptr},
    {"yuv2rgb: Y444 below its width", 30, 32, "video/x-raw,format=Y444", 3, "tavrixyuv2rgb", nullptr},
    {"yuv2rgb: Y444_16LE of any width", 6, 2, "video/x-raw,format=Y444_16LE", 6, "tavrixyuv2rgb",
     "BGRA64_LE"},
};

// Feeds one frame through the element. An accepted case must name the expected output format, and
// a refused one must give an error and no frame at all.
GST_START_TEST(caps_are_taken_or_refused) {
  const caps_case& c = caps_cases[__i__];
  const size_t size = size_t(c.width) * size_t(c.height) * size_t(c.sample_bytes);
  const std::string input = scratch("caps.raw");
  // Raw video lines of 8-bit formats are rounded up to 4 bytes.
  write_file(input, bytes(size + size_t(c.height) * 8, 0x40));
  const std::string caps = std::string(c.input) + ",width=" + std::to_string(c.width) +
                           ",height=" + std::to_string(c.height) + ",framerate=30/1";
  GstCaps* parsed = gst_caps_from_string(caps.c_str());
  GstVideoInfo info;
  const bool raw = gst_structure_has_name(gst_caps_get_structure(parsed, 0), "video/x-raw") &&
                   gst_video_info_from_caps(&info, parsed);
  gst_caps_unref(parsed);
  // The blocksize has to be GStreamer's own idea of a frame for raw video, padding included, so
  // that a wrong buffer size is not mistaken for refused caps.
  const size_t frame = raw ? GST_VIDEO_INFO_SIZE(&info) : size;
  // num-buffers=1 stops after one block, as the file is made larger than a frame.
  const run_result r = run_pipeline("filesrc location=" + input + " blocksize=" +
                                    std::to_string(frame) + " num-buffers=1 ! " + caps + " ! " +
                                    c.elements);
  if (c.format) {
    // The reason is printed, since a wrong refusal is hard to place without it.
    fail_unless(r.error.empty(), "%s: refused: %s", c.name, r.error.c_str());
    fail_unless(r.frames.size() == 1, "%s: %zu frames", c.name, r.frames.size());
    fail_unless(r.output_format == c.format, "%s: %s, expected %s", c.name, r.output_format.c_str(),
                c.format);
  } else {
    fail_unless(!r.error.empty(), "%s: taken as %s", c.name, r.output_format.c_str());
    // An error after a frame got through would mean that the caps were taken first, which is not a
    // refusal.
    fail_unless(r.frames.empty(), "%s: refused caps gave frames", c.name);
  }
}
GST_END_TEST;

// The YUV of the demosaic says what it is: BT.601 weights, full range.
GST_START_TEST(demosaic_yuv_names_its_colorimetry) {
  const std::string input = scratch("yuv.raw");
  // Holds two frames of 64x32 bytes, of which num-buffers=1 lets one through. Its content does not
  // matter, only the caps of the output do.
  write_file(input, bytes(64 * 32 * 2, 0x40));
  for (const char* format : {"Y444", "Y444_16LE"}) {
    const run_result r = run_pipeline(
        "filesrc location=" + input + " blocksize=2048 num-buffers=1 ! "
        "video/x-bayer,format=rggb,width=64,height=32,framerate=30/1 ! tavrixdemosaic ! "
        "video/x-raw,format=" + format);
    fail_unless(r.error.empty(), "%s: %s", format, r.error.c_str());
    GstVideoColorimetry c;
    // An output that names no colorimetry leaves the string empty, and that fails here as well.
    fail_unless(gst_video_colorimetry_from_string(&c, r.colorimetry.c_str()), "%s: colorimetry %s",
                format, r.colorimetry.c_str());
    // Checked field by field rather than against a name, so primaries and transfer are free.
    fail_unless(c.range == GST_VIDEO_COLOR_RANGE_0_255 && c.matrix == GST_VIDEO_COLOR_MATRIX_BT601,
                "%s: colorimetry %s", format, r.colorimetry.c_str());
  }
}
GST_END_TEST;

// ---- properties ----

struct range_case {
  // Factory name; the element is made without a pipeline.
  const char* element;
  const char* property;
  double min, max, fallback;  // the range and the neutral default tavrix-filter uses
};

// Copies of the limits that the elements declare, written out so that a change on either side is
// noticed. The lower end of 1/4096 for the gains is exact in binary, as the comparisons need.
const range_case range_cases[] = {
    {"tavrixdemosaic", "contrast", -1, 1, 0},       {"tavrixdemosaic", "brightness", -1, 1, 0},
    {"tavrixdemosaic", "saturation", 0, 4, 1},      {"tavrixdemosaic", "hue", -1, 1, 0},
    {"tavrixdemosaic", "wb-red", 1.0 / 4096, 64, 1}, {"tavrixdemosaic", "wb-green", 1.0 / 4096, 64, 1},
    {"tavrixdemosaic", "wb-blue", 1.0 / 4096, 64, 1}, {"tavrixdemosaic", "black-level", 0, 65535, 0},
    {"tavrixdemosaic", "white-level", 0, 65535, 0}, {"tavrixdemosaic", "threads", 0, 256, 1},
    {"tavrixtonemap", "intensity", -8, 8, 0},       {"tavrixtonemap", "global-mix", 0, 1, 0},
    {"tavrixtonemap", "global-level", 0, 1, 0},     {"tavrixtonemap", "contrast", 0, 4, 0.5},
    {"tavrixtonemap", "gain", 0, 16, 2},            {"tavrixtonemap", "offset", -1, 1, 0},
    {"tavrixsharpen", "sharpness", 0, 14, 0},       {"tavrixsharpen", "denoise", -1, 25, 0},
    {"tavrixyuv2rgb", "threads", 0, 256, 1},
};

// Brings float, double and integer properties to one type, so a single comparison serves the whole
// table. A type without a conversion to double fails the test.
double as_double(const GValue* v) {
  GValue d = G_VALUE_INIT;
  g_value_init(&d, G_TYPE_DOUBLE);
  fail_unless(g_value_transform(v, &d));
  return g_value_get_double(&d);
}

// Checks range and default of one property against the spec and a fresh element; no stream is run.
GST_START_TEST(properties_take_the_program_ranges) {
  const range_case& c = range_cases[__i__];
  GstElement* e = gst_element_factory_make(c.element, nullptr);
  fail_unless(e != nullptr, "no %s", c.element);
  GParamSpec* p = g_object_class_find_property(G_OBJECT_GET_CLASS(e), c.property);
  fail_unless(p != nullptr, "%s has no %s", c.element, c.property);
  GValue v = G_VALUE_INIT;
  // Of the property's own type, since validation expects that. The doubles from the table are
  // converted into it.
  g_value_init(&v, p->value_type);
  // The ends are valid, and a value just beyond either end is not.
  for (double end : {c.min, c.max}) {
    GValue d = G_VALUE_INIT;
    g_value_init(&d, G_TYPE_DOUBLE);
    g_value_set_double(&d, end);
    fail_unless(g_value_transform(&d, &v));
    // g_param_value_validate returns true when it had to change the value, so false means the
    // value lies within the range.
    fail_unless(!g_param_value_validate(p, &v), "%s %s refuses %g", c.element, c.property, end);
    // A whole step outward, so that integer properties leave their range too.
    const double beyond = end == c.min ? end - 1 : end + 1;
    g_value_set_double(&d, beyond);
    fail_unless(g_value_transform(&d, &v));
    // An unsigned property cannot hold -1, so below a minimum of 0 there is nothing to test.
    if (p->value_type != G_TYPE_UINT || beyond >= 0)
      fail_unless(g_param_value_validate(p, &v), "%s %s takes %g", c.element, c.property, beyond);
  }
  // Reads the value from the live element instead of the spec's default, because the two are set
  // in different places and can drift apart.
  g_object_get_property(G_OBJECT(e), c.property, &v);
  fail_unless(as_double(&v) == c.fallback, "%s %s defaults to %g", c.element, c.property,
              as_double(&v));
  g_value_unset(&v);
  gst_object_unref(e);
}
GST_END_TEST;

// Sets the matrix, reads it back, then clears it with an empty array. The second read must give no
// elements rather than the earlier nine.
GST_START_TEST(matrix_property_keeps_nine_elements_or_none) {
  GstElement* e = gst_element_factory_make("tavrixdemosaic", nullptr);
  gst_util_set_object_arg(G_OBJECT(e), "matrix", "<1.5, -0.25, -0.25, 0, 1, 0, 0, 0, 1>");
  GValue v = G_VALUE_INIT;
  g_value_init(&v, GST_TYPE_ARRAY);
  g_object_get_property(G_OBJECT(e), "matrix", &v);
  fail_unless_equals_int(gst_value_array_get_size(&v), 9);
  // The second entry is checked for order and value; -0.25 is exact in binary, so plain equality
  // works even if it is stored as a float.
  fail_unless(g_value_get_double(gst_value_array_get_value(&v, 1)) == -0.25);
  // A GValue has to be unset before it is initialised again below.
  g_value_unset(&v);
  gst_util_set_object_arg(G_OBJECT(e), "matrix", "<>");
  g_value_init(&v, GST_TYPE_ARRAY);
  g_object_get_property(G_OBJECT(e), "matrix", &v);
  fail_unless_equals_int(gst_value_array_get_size(&v), 0);
  g_value_unset(&v);
  gst_object_unref(e);
}
GST_END_TEST;

// ---- frames that cannot be converted ----

struct bad_frame_case {
  // Shown when the case fails.
  const char* name;
  const char* pipeline;  // IN is a file of 4096 bytes
  const char* says;      // a word the error's details contain
};

// Each row has caps that negotiate, so the failure comes with the frame. 64x32 needs 2048 bytes at
// 8 bits and 4096 at 16, and a blocksize of 1000 falls short of both. A white level of 300 is
// beyond the 255 of 8 bits.
const bad_frame_case bad_frame_cases[] = {
    {"a buffer shorter than its frame",
     "filesrc location=IN blocksize=1000 num-buffers=1 ! "
     "video/x-bayer,format=rggb,width=64,height=32,framerate=30/1 ! tavrixdemosaic",
     "holds no"},
    {"a white level below the black level",
     "filesrc location=IN blocksize=2048 num-buffers=1 ! "
     "video/x-bayer,format=rggb,width=64,height=32,framerate=30/1 ! "
     "tavrixdemosaic black-level=200 white-level=100",
     "black level"},
    {"a white level beyond the format's range",
     "filesrc location=IN blocksize=4096 num-buffers=1 ! "
     "video/x-bayer,format=rggb,width=64,height=32,framerate=30/1 ! tavrixdemosaic white-level=300",
     "white level"},
    {"a short 16-bit mosaic for tone mapping",
     "filesrc location=IN blocksize=1000 num-buffers=1 ! "
     "video/x-bayer,format=rggb16le,width=64,height=32,framerate=30/1 ! tavrixtonemap",
     "holds no"},
};

// Complements the refused caps: here the stream starts and the element has to stop at the frame
// itself, with a reason in the details.
GST_START_TEST(unconvertible_frames_post_errors_and_no_frames) {
  const bad_frame_case& c = bad_frame_cases[__i__];
  const std::string input = scratch("bad.raw");
  write_file(input, bytes(4096, 0x80));
  const run_result r = run_pipeline(replace_all(c.pipeline, "IN", input));
  fail_unless(!r.error.empty(), "%s: no error", c.name);
  fail_unless(r.frames.empty(), "%s: %zu frames passed", c.name, r.frames.size());
  fail_unless(r.error.find(c.says) != std::string::npos, "%s: %s", c.name, r.error.c_str());
  // A bad frame is reported in the STREAM domain, which tells an application that the data is at
  // fault and not the negotiation.
  fail_unless(r.error_domain == GST_STREAM_ERROR, "%s: %s", c.name, r.error.c_str());
}
GST_END_TEST;

// ---- long streams on 1 and 4 threads ----

struct stream_case {
  // Shown in the failure messages.
  const char* name;
  int width, height, bits, frames;
  const char* caps;
  // Written as "threads=T" wherever an element takes the property, so a chain of elements is
  // switched as a whole.
  const char* elements;  // T: the number of threads
};

// The first row chains four elements, so an error in one of them passes through the others into
// the output. The heights of 120 lines leave room for more than one strip at four threads.
const stream_case stream_cases[] = {
    {"tone mapping, matrix demosaic, sharpen and YUV to RGB", 160, 120, 16, 300,
     "video/x-bayer,format=rggb16le",
     "tavrixtonemap threads=T ! tavrixdemosaic threads=T saturation=1.2 ! "
     "video/x-raw,format=Y444_16LE ! tavrixsharpen threads=T sharpness=4 denoise=8 ! "
     "tavrixyuv2rgb threads=T"},
    {"levels and the edge demosaic of RAW12", 192, 120, 12, 300, "video/x-bayer,format=bggr12p",
     "tavrixdemosaic method=edge threads=T black-level=64 wb-red=1.8 smooth-green=true"},
    {"levels and the gradient demosaic of 12 bits", 160, 120, 12, 300, "video/x-bayer,format=gbrg12le",
     "tavrixdemosaic method=gradient threads=T black-level=128 wb-blue=1.4 ! "
     "video/x-raw,format=Y444_16LE"},
    {"matrix demosaic of 8 bits to Y444 and RGB", 160, 120, 8, 300, "video/x-bayer,format=grbg",
     "tavrixdemosaic threads=T hue=0.1 ! video/x-raw,format=Y444 ! tavrixyuv2rgb threads=T"},
};

// Runs the same file with one thread and with four and compares all frames. The long stream gives
// timing errors between threads many chances to appear.
GST_START_TEST(long_streams_do_not_depend_on_threads) {
  const stream_case& c = stream_cases[__i__];
  // Detected from the caps; of the formats in the table only the packed one contains "12p".
  const bool packed = std::strstr(c.caps, "12p") != nullptr;
  // Two packed 12-bit samples share three bytes, so 192x120 takes 34560 bytes.
  const size_t frame = packed ? size_t(c.width) * 3 / 2 * size_t(c.height)
                              : size_t(c.width) * size_t(c.height) * (c.bits > 8 ? 2 : 1);
  // A few distinct frames repeated, so that the stream is long but the
  // file small.
  bytes distinct;
  for (unsigned f = 0; f < 7; ++f) {
    // Packed data is made as plain random bytes, frame of them, since each byte holds parts of
    // samples. Otherwise the count is in samples, two bytes each above 8 bits.
    const bytes one = packed ? random_samples(frame, 8, 77 + f)
                             : random_samples(frame / (c.bits > 8 ? 2 : 1), c.bits, 77 + f);
    distinct.insert(distinct.end(), one.begin(), one.end());
  }
  bytes all;
  // Frame f repeats pattern f % 7, so frames 0 and 7 are equal, which the last check relies on.
  for (int f = 0; f < c.frames; ++f)
    all.insert(all.end(), distinct.begin() + (f % 7) * frame, distinct.begin() + (f % 7 + 1) * frame);
  const std::string input = scratch("stream.raw");
  write_file(input, all);
  std::vector<bytes> by_threads[2];
  for (int t = 0; t < 2; ++t) {
    // The search text includes "threads=", so a capital T elsewhere in the elements is not
    // touched.
    const std::string elements = replace_all(c.elements, "threads=T", t ? "threads=4" : "threads=1");
    const run_result r = run_pipeline(
        "filesrc location=" + input + " blocksize=" + std::to_string(frame) + " ! " + c.caps +
        ",width=" + std::to_string(c.width) + ",height=" + std::to_string(c.height) +
        ",framerate=30/1 ! " + elements);
    fail_unless(r.error.empty(), "%s: %s", c.name, r.error.c_str());
    // Checked before the frames are indexed; it also catches a stream that lost or doubled a
    // frame.
    fail_unless(int(r.frames.size()) == c.frames, "%s: %zu frames", c.name, r.frames.size());
    by_threads[t] = r.frames;
  }
  for (int f = 0; f < c.frames; ++f)
    fail_unless(by_threads[0][size_t(f)] == by_threads[1][size_t(f)],
                "%s: frame %d differs between 1 and 4 threads", c.name, f);
  // Equal input frames give equal output frames: nothing carries over but
  // the cached tone curve.
  fail_unless(by_threads[0][0] == by_threads[0][7], "%s: frame 7 differs from frame 0", c.name);
}
GST_END_TEST;

// ---- the strips and their pool ----

GST_START_TEST(strip_plans_cover_the_frame_on_their_grain) {
  // Goes through 300 * 6 * 2 * 4 = 14400 plans, small heights included, where the minimum height
  // and the grain are hardest to satisfy together.
  for (int height = 1; height <= 300; ++height)
    for (int wanted : {1, 2, 3, 4, 7, 16})
      for (int grain : {1, 2})
        for (int min_height : {1, 2, 4, 8}) {
          const auto strips = tavrix::gst::plan_strips(height, wanted, grain, min_height);
          // A plan may have fewer strips than wanted but never none, as even a single line must be
          // converted.
          fail_unless(!strips.empty() && int(strips.size()) <= wanted);
          // The line at which the next strip must start. Comparing each first with it rules out
          // both gaps and overlaps.
          int next = 0;
          for (size_t i = 0; i < strips.size(); ++i) {
            fail_unless(strips[i].first == next, "h=%d: a gap before strip %zu", height, i);
            // A lone strip may be lower than the minimum: a frame of one line with a minimum of
            // eight still gives one strip.
            if (strips.size() > 1)
              fail_unless(strips[i].end - strips[i].first >= min_height, "h=%d: strip %zu too low",
                          height, i);
            // Only inner boundaries have to fall on the grain. The last strip ends with the frame,
            // whose height may be odd.
            if (i + 1 < strips.size())
              fail_unless(strips[i].end % grain == 0, "h=%d: strip %zu ends off the grain", height, i);
            next = strips[i].end;
          }
          // Together with the running check this proves that the strips cover the frame to its
          // last line.
          fail_unless(next == height, "h=%d: strips end at %d", height, next);
        }
}
GST_END_TEST;

// Uses one pool for 5000 runs, because a task lost or run twice is most likely where one run ends
// and the next begins.
GST_START_TEST(pool_runs_every_task_once) {
  tavrix::gst::strip_pool pool;
  for (int run = 0; run < 5000; ++run) {
    // Cycles through 1 to 7 tasks, so neighbouring runs differ in size and a count left over from
    // the run before would show.
    const int count = 1 + run % 7;  // fewer tasks than threads, and more
    std::vector<int> ran(size_t(count), 0);
    // Each task writes only its own element, so no lock is needed. Reading right after run relies
    // on run returning when all tasks are finished.
    pool.run(count, [&](int i) { ++ran[size_t(i)]; });
    for (int i = 0; i < count; ++i)
      fail_unless(ran[size_t(i)] == 1, "run %d: task %d ran %d times", run, i, ran[size_t(i)]);
  }
}
GST_END_TEST;

// Groups the tests into cases, each with its own time limit. A loop test runs once per table row
// with the index in __i__, so a failing row is reported by itself and the others still run.
Suite* tavrix_suite() {
  Suite* s = suite_create("tavrix");
  TCase* identity = tcase_create("identity");
  // Raised because these tests start the tool and whole pipelines, which can outlast check's short
  // default limit on a busy machine.
  tcase_set_timeout(identity, 300);
  tcase_add_loop_test(identity, frames_equal_tavrix_filter, 0, G_N_ELEMENTS(identity_cases));
  tcase_add_loop_test(identity, gradient_frames_equal_one_module_call, 0,
                      G_N_ELEMENTS(gradient_cases));
  tcase_add_test(identity, packed_lines_where_the_video_meta_puts_them);
  tcase_add_test(identity, tone_parameters_changed_between_frames);
  tcase_add_test(identity, method_changed_between_frames);
  suite_add_tcase(s, identity);
  TCase* caps = tcase_create("caps");
  tcase_set_timeout(caps, 300);
  tcase_add_loop_test(caps, caps_are_taken_or_refused, 0, G_N_ELEMENTS(caps_cases));
  tcase_add_test(caps, demosaic_yuv_names_its_colorimetry);
  suite_add_tcase(s, caps);
  TCase* props = tcase_create("properties");
  tcase_add_loop_test(props, properties_take_the_program_ranges, 0, G_N_ELEMENTS(range_cases));
  tcase_add_test(props, matrix_property_keeps_nine_elements_or_none);
  suite_add_tcase(s, props);
  TCase* errors = tcase_create("errors");
  tcase_add_loop_test(errors, unconvertible_frames_post_errors_and_no_frames, 0,
                      G_N_ELEMENTS(bad_frame_cases));
  suite_add_tcase(s, errors);
  TCase* strips = tcase_create("strips");
  tcase_add_test(strips, strip_plans_cover_the_frame_on_their_grain);
  tcase_add_test(strips, pool_runs_every_task_once);
  suite_add_tcase(s, strips);
  TCase* streams = tcase_create("streams");
  // The longest limit, as each row runs two streams of 300 frames.
  tcase_set_timeout(streams, 600);
  tcase_add_loop_test(streams, long_streams_do_not_depend_on_threads, 0, G_N_ELEMENTS(stream_cases));
  suite_add_tcase(s, streams);
  return s;
}

}  // namespace

// Expands to main, which initialises GStreamer and runs the suite returned by tavrix_suite; the
// macro builds that name from its argument.
GST_CHECK_MAIN(tavrix)
