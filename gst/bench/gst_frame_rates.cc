// SPDX-License-Identifier: MIT
// Frames per second of the plugin's elements beside GStreamer's own
// elements for the same work, in one run: every pipeline takes the same
// random frames from an appsrc (each frame copied into a fresh buffer, as
// filesrc reads one) and ends in a fakesink; "appsrc ! fakesink" alone
// gives the cost of the source. The cases run interleaved in random order,
// so that a slow spell of a shared machine spreads over all of them; each
// figure is the median of the repetitions.
//
// Usage: tavrix_gst_frame_rates [--frames N] [--repeat R] [--filter TEXT|TEXT...]
// (GST_PLUGIN_PATH must find libgsttavrix.so; scripts/gst_benchmarks.sh
// sets it).
#include <emmintrin.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

struct source_kind {
  const char* caps;  // without the size
  double bytes_per_pixel;
};

const source_kind bayer8{"video/x-bayer,format=rggb", 1};
const source_kind bayer16{"video/x-bayer,format=rggb16le", 2};
const source_kind y444{"video/x-raw,format=Y444", 3};
const source_kind y444_16{"video/x-raw,format=Y444_16LE", 6};
const source_kind gray16{"video/x-raw,format=GRAY16_LE", 2};

struct bench_case {
  std::string group;  // the kind of work, for --filter
  std::string name;
  const source_kind* source;
  int width, height;
  std::string elements;  // between the source and the sink
};

std::string colour_work(bool tavrix) {
  // The same adjustments both ways: contrast up, saturation 1.2, a small
  // hue turn, and (tavrix) a colour matrix folded into the same pass.
  return tavrix ? " contrast=0.1 saturation=1.2 hue=0.05 "
                  "matrix=\"<1.2,-0.1,-0.1,-0.1,1.2,-0.1,-0.1,-0.1,1.2>\""
                : " contrast=1.1 saturation=1.2 hue=0.05";
}

std::vector<bench_case> cases() {
  std::vector<bench_case> c;
  const int w = 1920, h = 1080;
  auto both = [&](const char* group, const char* name, const source_kind* s, int cw, int ch,
                  const std::string& e) {
    for (int t : {1, 4}) {
      std::string elements = e;
      for (size_t at = elements.find("THREADS"); at != std::string::npos;
           at = elements.find("THREADS"))
        elements.replace(at, 7, std::to_string(t));
      c.push_back({group, std::string(name) + (t == 1 ? ", 1 thread" : ", 4 threads"), s, cw, ch,
                   elements});
    }
  };
  c.push_back({"demosaic, no colour work", "bayer2rgb (GStreamer, bilinear)", &bayer8, w, h,
               "bayer2rgb ! video/x-raw,format=BGRx"});
  both("demosaic, no colour work", "tavrixdemosaic method=edge", &bayer8, w, h,
       "tavrixdemosaic method=edge threads=THREADS ! video/x-raw,format=BGRx");
  both("demosaic, no colour work", "tavrixdemosaic (matrix)", &bayer8, w, h,
       "tavrixdemosaic threads=THREADS ! video/x-raw,format=BGRx");
  c.push_back({"demosaic and colour transform",
               "bayer2rgb ! videobalance ! videoconvert (GStreamer)", &bayer8, w, h,
               "bayer2rgb ! videobalance" + colour_work(false) +
                   " ! videoconvert ! video/x-raw,format=BGRx"});
  both("demosaic and colour transform", "tavrixdemosaic (matrix) with colour work", &bayer8, w, h,
       "tavrixdemosaic threads=THREADS" + colour_work(true) + " ! video/x-raw,format=BGRx");
  both("demosaic and colour transform", "tavrixdemosaic (matrix) to Y444 with colour work",
       &bayer8, w, h,
       "tavrixdemosaic threads=THREADS" + colour_work(true) + " ! video/x-raw,format=Y444");
  both("gradient demosaic", "tavrixdemosaic method=gradient to BGRx", &bayer8, w, h,
       "tavrixdemosaic method=gradient threads=THREADS ! video/x-raw,format=BGRx");
  both("gradient demosaic", "tavrixdemosaic method=gradient rggb16le to BGRA64_LE", &bayer16, w, h,
       "tavrixdemosaic method=gradient threads=THREADS ! video/x-raw,format=BGRA64_LE");
  both("16-bit demosaic", "tavrixdemosaic rggb16le to BGRA64_LE", &bayer16, w, h,
       "tavrixdemosaic threads=THREADS ! video/x-raw,format=BGRA64_LE");
  both("16-bit demosaic", "tavrixdemosaic rggb16le, levels, to BGRA64_LE", &bayer16, w, h,
       "tavrixdemosaic threads=THREADS black-level=256 wb-red=2 wb-blue=1.5 ! "
       "video/x-raw,format=BGRA64_LE");
  both("tone mapping", "tavrixtonemap of a 16-bit mosaic", &bayer16, w, h,
       "tavrixtonemap threads=THREADS");
  both("tone mapping", "tavrixtonemap of GRAY16_LE", &gray16, w, h,
       "tavrixtonemap threads=THREADS");
  both("sharpen", "tavrixsharpen Y444_16LE sharpness=4 denoise=8", &y444_16, w, h,
       "tavrixsharpen threads=THREADS sharpness=4 denoise=8");
  both("YUV to RGB", "videoconvert Y444 to BGRx (GStreamer)", &y444, w, h,
       "videoconvert n-threads=THREADS ! video/x-raw,format=BGRx");
  both("YUV to RGB", "tavrixyuv2rgb Y444 to BGRx", &y444, w, h,
       "tavrixyuv2rgb threads=THREADS ! video/x-raw,format=BGRx");
  both("YUV to RGB", "videoconvert Y444_16LE to BGRA64_LE (GStreamer)", &y444_16, w, h,
       "videoconvert n-threads=THREADS ! video/x-raw,format=BGRA64_LE");
  both("YUV to RGB", "tavrixyuv2rgb Y444_16LE to BGRA64_LE", &y444_16, w, h,
       "tavrixyuv2rgb threads=THREADS");
  both("4096x3072", "tavrixdemosaic (matrix) with colour work, 4096x3072", &bayer8, 4096, 3072,
       "tavrixdemosaic threads=THREADS" + colour_work(true) + " ! video/x-raw,format=BGRx");
  // The source on a thread of its own, as a camera source runs: its copy
  // overlaps the conversion of the frame before.
  both("pipelined", "queue ! tavrixdemosaic (matrix) with colour work, 4096x3072", &bayer8, 4096,
       3072, "queue ! tavrixdemosaic threads=THREADS" + colour_work(true) + " ! video/x-raw,format=BGRx");
  both("4096x3072", "tavrixdemosaic rggb16le to BGRA64_LE, 4096x3072", &bayer16, 4096, 3072,
       "tavrixdemosaic threads=THREADS ! video/x-raw,format=BGRA64_LE");
  // The source alone for every kind and size of frame, to subtract.
  std::vector<bench_case> sources;
  for (const bench_case& k : c) {
    const bool seen = std::any_of(sources.begin(), sources.end(), [&](const bench_case& s) {
      return s.source == k.source && s.width == k.width;
    });
    if (!seen)
      sources.push_back({"source", std::string("appsrc ! fakesink, ") + k.source->caps, k.source,
                         k.width, k.height, ""});
  }
  sources.insert(sources.end(), c.begin(), c.end());
  return sources;
}

// Random frames, a few distinct ones reused.
struct frame_set {
  std::vector<std::vector<uint8_t>> frames;
};

const frame_set& frames_for(const bench_case& c) {
  static std::map<std::string, frame_set> made;
  const std::string key =
      std::string(c.source->caps) + std::to_string(c.width) + "x" + std::to_string(c.height);
  frame_set& f = made[key];
  if (f.frames.empty()) {
    std::mt19937_64 rng(7);
    const size_t size = size_t(double(c.width) * c.height * c.source->bytes_per_pixel);
    for (int k = 0; k < 4; ++k) {
      std::vector<uint8_t> frame(size);
      for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t v = rng();
        std::memcpy(frame.data() + i, &v, 8);
      }
      f.frames.push_back(std::move(frame));
    }
  }
  return f;
}

// Frames are copied into buffers of a pool, as a camera source fills its
// (page-aligned) buffers, rather than into fresh allocations whose page
// faults would be timed too. The copy streams past the caches, as a
// camera's DMA writes to memory: a copy through the cache would hand the
// first element a frame hot in the source thread's caches, which favours
// one thread over several.
struct feeder {
  const frame_set* frames;
  int total, pushed = 0;
  GstBufferPool* pool = nullptr;
};

// Non-temporal stores of 16 bytes (the pool's buffers are page-aligned,
// the frames' sizes multiples of 16).
void stream_copy(uint8_t* dst, const uint8_t* src, size_t size) {
  for (size_t i = 0; i + 16 <= size; i += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  _mm_sfence();
}

void need_data(GstAppSrc* src, guint, gpointer data) {
  auto* f = static_cast<feeder*>(data);
  if (f->pushed == f->total) {
    gst_app_src_end_of_stream(src);
    return;
  }
  const std::vector<uint8_t>& frame = f->frames->frames[size_t(f->pushed) % f->frames->frames.size()];
  GstBuffer* buffer = nullptr;
  if (gst_buffer_pool_acquire_buffer(f->pool, &buffer, nullptr) != GST_FLOW_OK) {
    gst_app_src_end_of_stream(src);
    return;
  }
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  stream_copy(map.data, frame.data(), frame.size());
  gst_buffer_unmap(buffer, &map);
  GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(guint64(f->pushed), GST_SECOND, 30);
  GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, 30);
  ++f->pushed;
  gst_app_src_push_buffer(src, buffer);
}

// Seconds from PLAYING to EOS for `frames` frames; negative on an error.
double run_once(const bench_case& c, int frames) {
  const std::string caps = std::string(c.source->caps) + ",width=" + std::to_string(c.width) +
                           ",height=" + std::to_string(c.height) + ",framerate=30/1";
  const std::string text = "appsrc name=in is-live=false format=time caps=\"" + caps + "\" ! " +
                           (c.elements.empty() ? "" : c.elements + " ! ") +
                           "fakesink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
  if (!pipeline || error) {
    std::fprintf(stderr, "cannot build %s: %s\n", text.c_str(), error ? error->message : "");
    return -1;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  feeder f{&frames_for(c), frames};
  f.pool = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(f.pool);
  GstCaps* source_caps = gst_caps_from_string(caps.c_str());
  gst_buffer_pool_config_set_params(config, source_caps, guint(f.frames->frames[0].size()), 4, 0);
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  params.align = 4095;
  gst_buffer_pool_config_set_allocator(config, nullptr, &params);
  gst_buffer_pool_set_config(f.pool, config);
  gst_buffer_pool_set_active(f.pool, TRUE);
  gst_caps_unref(source_caps);
  GstAppSrcCallbacks callbacks{};
  callbacks.need_data = need_data;
  gst_app_src_set_callbacks(GST_APP_SRC(src), &callbacks, &f, nullptr);
  // Negotiate and warm up outside the timing: PAUSED prerolls one frame.
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);
  const auto start = std::chrono::steady_clock::now();
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                             GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (m && !ok) {
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    std::fprintf(stderr, "%s: %s\n", c.name.c_str(), e->message);
    g_error_free(e);
  }
  if (m) gst_message_unref(m);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(src);
  gst_object_unref(pipeline);
  gst_buffer_pool_set_active(f.pool, FALSE);
  gst_object_unref(f.pool);
  return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  int frames = 200, repeat = 5;
  std::string filter;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--frames")) frames = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--filter")) filter = argv[i + 1];
  }
  std::vector<bench_case> all = cases();
  // --filter A|B: the cases whose name or group contains A or B (and the
  // sources, to subtract).
  std::vector<std::string> wanted;
  for (size_t start = 0; !filter.empty();) {
    const size_t bar = filter.find('|', start);
    wanted.push_back(filter.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (!wanted.empty())
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const bench_case& c) {
                               if (c.group == "source") return false;
                               for (const std::string& w : wanted)
                                 if (c.name.find(w) != std::string::npos ||
                                     c.group.find(w) != std::string::npos)
                                   return false;
                               return true;
                             }),
              all.end());
  std::vector<std::vector<double>> times(all.size());
  std::vector<size_t> order;
  for (int r = 0; r < repeat; ++r)
    for (size_t i = 0; i < all.size(); ++i) order.push_back(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  for (size_t i : order) {
    // Fewer frames at 12 Mpixel keep the run short; the rate is per frame.
    const int n = all[i].width > 1920 ? std::max(10, frames / 5) : frames;
    const double s = run_once(all[i], n);
    if (s > 0) times[i].push_back(n / s);
  }
  std::vector<double> fps(all.size(), 0);
  for (size_t i = 0; i < all.size(); ++i) {
    std::vector<double>& t = times[i];
    if (t.empty()) continue;
    std::sort(t.begin(), t.end());
    fps[i] = t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
  }
  std::printf("| case | frame | frames per second (median of %d) | ms per frame | ms without the "
              "source's copy |\n|---|---|---|---|---|\n",
              repeat);
  for (size_t i = 0; i < all.size(); ++i) {
    if (fps[i] == 0) {
      std::printf("| %s | %dx%d | failed | | |\n", all[i].name.c_str(), all[i].width, all[i].height);
      continue;
    }
    double source_ms = 0;
    for (size_t k = 0; k < all.size(); ++k)
      if (all[k].group == "source" && all[k].source == all[i].source &&
          all[k].width == all[i].width && fps[k] > 0 && k != i)
        source_ms = 1000 / fps[k];
    const double ms = 1000 / fps[i];
    if (all[i].group == "source" || all[i].group == "pipelined")
      std::printf("| %s | %dx%d | %.0f | %.2f | |\n", all[i].name.c_str(), all[i].width,
                  all[i].height, fps[i], ms);
    else
      std::printf("| %s | %dx%d | %.0f | %.2f | %.2f |\n", all[i].name.c_str(), all[i].width,
                  all[i].height, fps[i], ms, ms - source_ms);
  }
  return 0;
}
