// A 4 MiB range of a kept video into the page: from the loopback video endpoint (what media elements
// use) and through the lwvideo scheme (fetch), against fetch() of the same bytes from the stand-in
// service over loopback HTTPS, timed in the page of the real app.
//
// On a private desktop of its own (the end-to-end harness), a 16 MiB kept video is put in the library
// before launch; a file holding the range's bytes is served by the service. The page times each way to
// its ArrayBuffer, rotating the order, and reports every sample; this prints the medians and ratios.
//
//   lw_video_range_driver [--runs=N]     (N rounds after one warm-up of each; default 9)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "page_bench_support.h"

namespace {

namespace fs = std::filesystem;
using namespace lw::bench;
using lw::e2e::Json;

constexpr std::size_t kFile = 16 * 1048576;
constexpr std::size_t kFirst = 4194304;
constexpr std::size_t kLen = 4194304;
constexpr double kGoal = 1.2;

int run(int runs) {
  const std::string loadBefore = loadAverage();
  lw::e2e::Harness h;
  h.start();

  // Random bytes, so nothing on the way can shrink them.
  std::string bytes(kFile, '\0');
  std::mt19937_64 random(20240601);
  for (std::size_t i = 0; i < kFile; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  const std::string range = bytes.substr(kFirst, kLen);
  const std::string digest = lw::e2e::sha256Hex(range);

  // One uploaded kept video, so no upload runs beside the timing.
  writeFile(h.home() / "Videos/Lapwarden/bench.mp4", bytes);
  const double now = static_cast<double>(std::time(nullptr));
  const Json item = {{"vid", "bench"}, {"sid", "s1"},         {"name", "bench.mp4"},
                     {"size", kFile},  {"file", "bench.mp4"}, {"token", "t1"},
                     {"sent", kFile},  {"done_at", now},      {"added", now}};
  writeFile(
      h.appDataDir() / "kept-videos.json",
      Json{{"items", Json::array({item})}, {"prefs", {{"auto", false}, {"keep_days", 30}, {"paused", true}}}}
          .dump());
  bytes.clear();
  bytes.shrink_to_fit();

  const fs::path pages = LW_E2E_PAGES_DIR;
  copyPages(LW_VIDEO_BENCH_SOURCE_PAGES, pages);
  ServedFile served{pages / ("video_bench-" + std::to_string(::getpid()) + ".bin")};
  std::snprintf(gServedPath, sizeof gServedPath, "%s", served.path.c_str());
  writeFile(served.path, range);

  h.launchApp();
  const std::size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/video_bench.html?vid=bench&file=" + served.path.filename().string() + "&first=" +
             std::to_string(kFirst) + "&len=" + std::to_string(kLen) + "&runs=" + std::to_string(runs));
  const Json result =
      h.waitReport({{"page", "video_bench"}, {"kind", "bench"}}, mark, std::chrono::seconds(120 + 10 * runs));
  const std::string loadAfter = loadAverage();
  h.stop();

  if (!result.value("ok", false)) throw std::runtime_error("the page failed: " + result.dump());
  for (const char* way : {"endpoint", "scheme", "service"})
    if (result["sha256"][way] != digest)
      throw std::runtime_error(std::string("the bytes differ: ") + result.dump());
  const auto endpointMs = result["ms"]["endpoint"].get<std::vector<double>>();
  const auto schemeMs = result["ms"]["scheme"].get<std::vector<double>>();
  const auto serviceMs = result["ms"]["service"].get<std::vector<double>>();
  const double e = median(endpointMs), s = median(schemeMs), b = median(serviceMs);
  const double ratio = b > 0 ? e / b : 0;

  std::printf(
      "kept video range vs the service's fetch, 4 MiB, same bytes, %d rounds each, medians; %u CPUs\n", runs,
      std::thread::hardware_concurrency());
  std::printf("%-40s %7.1f ms  vs %7.1f ms   ratio %.2f  (goal <= %.1f: %s)\n",
              "video endpoint / service, 4 MiB", e, b, ratio, kGoal, ratio <= kGoal ? "meets" : "misses");
  std::printf("%-40s %7.1f ms  vs %7.1f ms   ratio %.2f\n", "lwvideo scheme / service, 4 MiB", s, b,
              b > 0 ? s / b : 0);
  std::printf("  endpoint:%s\n  scheme:  %s\n  service: %s\n", samples(endpointMs).c_str(),
              samples(schemeMs).c_str(), samples(serviceMs).c_str());
  std::printf("  throughput: endpoint %.0f MB/s, scheme %.0f MB/s, service %.0f MB/s\n", kLen / e / 1000,
              kLen / s / 1000, kLen / b / 1000);
  std::printf("  load average before %s, after %s\n", loadBefore.c_str(), loadAfter.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0 && std::atoi(arg.c_str() + 7) > 0) {
      runs = std::atoi(arg.c_str() + 7);
    } else {
      std::cerr << "usage: lw_video_range_driver [--runs=N]\n";
      return 2;
    }
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, removeServedAndDie);
  lw::e2e::harnessFolders() = {LW_E2E_PEERS_DIR, LW_E2E_PAGES_DIR};
  try {
    return run(runs);
  } catch (const std::exception& e) {
    std::cerr << "lw_video_range_driver: " << e.what() << "\n";
    return 1;
  }
}
