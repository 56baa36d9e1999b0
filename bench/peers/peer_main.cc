// SPDX-License-Identifier: MIT
// tavrix_peer_bench: OpenCV runs on one thread in every row except the
// strip rows, which set and check their own thread count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <sstream>
#include <string>

namespace {

// "Parallel framework:" of OpenCV's build information (TBB, pthreads, ...).
std::string opencv_parallel_framework() {
  std::istringstream info(cv::getBuildInformation());
  for (std::string line; std::getline(info, line);)
    if (const size_t at = line.find("Parallel framework:"); at != std::string::npos) {
      const size_t begin = line.find_first_not_of(' ', at + 19);
      return begin == std::string::npos ? "" : line.substr(begin);
    }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  if (cv::getNumThreads() != 1) {
    std::fprintf(stderr, "cv::setNumThreads(1) left OpenCV on %d threads\n",
                 cv::getNumThreads());
    return 1;
  }
  benchmark::AddCustomContext("opencv_version", CV_VERSION);
  benchmark::AddCustomContext("opencv_threads", std::to_string(cv::getNumThreads()));
  benchmark::AddCustomContext("opencv_parallel_framework", opencv_parallel_framework());
  benchmark::AddCustomContext("opencv_avx2", cv::checkHardwareSupport(CV_CPU_AVX2) ? "yes" : "no");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
