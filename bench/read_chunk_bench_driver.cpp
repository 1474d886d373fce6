// read_chunk against fetch() on the same 32 MiB, timed in the page of the real app.
//
// On a private desktop of its own (the end-to-end harness), a card folder holding one 32 MiB file is
// picked through the portal peer and scanned; the same file is served by the stand-in service over
// loopback HTTPS. The page times invoke('read_chunk') to its ArrayBuffer and fetch() to arrayBuffer(),
// alternating, and reports every sample; this prints the medians and their ratio.
//
//   lw_read_chunk_driver [--runs=N]     (N rounds after one warm-up of each; default 9)
//   lw_read_chunk_driver --concurrent=C (C calls of 32 MiB started at once from the page; prints the UI
//                                        process's resident memory before and at its peak, and how many
//                                        calls were answered)
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr std::size_t kLen = 33554432;  // the most one read_chunk returns
constexpr double kGoal = 0.2;

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

int run(int runs, int concurrent) {
  const std::string loadBefore = loadAverage();
  lw::e2e::Harness h;
  h.start();

  // Random bytes, so nothing on the way can shrink them.
  std::string bytes(kLen, '\0');
  std::mt19937_64 random(20240601);
  for (std::size_t i = 0; i < kLen; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  const std::string digest = lw::e2e::sha256Hex(bytes);
  const fs::path card = h.home() / "CARD";
  const fs::path original = card / "DCIM/BENCH.MP4";
  writeFile(original, bytes);
  bytes.clear();
  bytes.shrink_to_fit();

  // The very same file when the folders share a file system, else an identical copy.
  const fs::path pages = LW_E2E_PAGES_DIR;
  copyPages(LW_READ_BENCH_SOURCE_PAGES, pages);
  ServedFile served{pages / ("read_bench-" + std::to_string(::getpid()) + ".bin")};
  std::snprintf(gServedPath, sizeof gServedPath, "%s", served.path.c_str());
  std::error_code linkError;
  fs::create_hard_link(original, served.path, linkError);
  const bool linked = !linkError;
  if (!linked) fs::copy_file(original, served.path, fs::copy_options::overwrite_existing);

  h.startPeer("portal_peer", {(h.root() / "portal.jsonl").string(), card.string()});
  h.waitForBusName("org.freedesktop.portal.Desktop");
  h.launchApp({.env = {{"GTK_USE_PORTAL", "1"}}});

  std::size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/pick.html");
  const Json picked = h.waitReport({{"page", "pick"}, {"kind", "picked"}}, mark)["result"];
  std::int64_t id = 0;
  if (picked.value("ok", false))
    for (const auto& file : picked["value"]["files"])
      if (file.value("name", "") == "BENCH.MP4") id = file.value("id", std::int64_t{0});
  if (id <= 0) throw std::runtime_error("the scan did not list BENCH.MP4: " + picked.dump());

  if (concurrent > 0) {
    const pid_t app = h.app()->pid();
    // Idle: the page loaded and the scan done, nothing being read.
    mark = h.reportMark();
    h.openPage("/__e2e/pages/read_many.html?id=" + std::to_string(id) + "&len=" + std::to_string(kLen) +
               "&calls=0");
    h.waitReport({{"page", "read_many"}, {"kind", "done"}}, mark);
    const long idle = statusKib(app, "VmRSS");
    // The peak so far is the idle level, give or take the page load: reset it so the peak is this burst's.
    std::ofstream("/proc/" + std::to_string(app) + "/clear_refs") << "5";
    const long idlePeak = statusKib(app, "VmHWM");
    mark = h.reportMark();
    h.openPage("/__e2e/pages/read_many.html?id=" + std::to_string(id) + "&len=" + std::to_string(kLen) +
               "&calls=" + std::to_string(concurrent));
    const Json done =
        h.waitReport({{"page", "read_many"}, {"kind", "done"}}, mark, std::chrono::seconds(600));
    const long peak = statusKib(app, "VmHWM");
    h.stop();
    std::printf("%d concurrent read_chunk calls of 32 MiB from the page; %u CPUs\n", concurrent,
                std::thread::hardware_concurrency());
    std::printf("  answered %d of %d (%d wrong)%s\n", done.value("answered", 0), concurrent,
                done.value("wrong", 0), done.value("ok", false) ? "" : ("  FAILED: " + done.dump()).c_str());
    const long above = (peak - std::min(idle, idlePeak)) / 1024;
    std::printf(
        "  UI process resident memory: idle %ld MiB, peak %ld MiB, %ld MiB above idle (goal < 300: %s)\n",
        idle / 1024, peak / 1024, above, above < 300 ? "meets" : "misses");
    return done.value("ok", false) && done.value("answered", 0) == concurrent ? 0 : 1;
  }

  mark = h.reportMark();
  h.openPage("/__e2e/pages/read_bench.html?id=" + std::to_string(id) +
             "&file=" + served.path.filename().string() + "&len=" + std::to_string(kLen) +
             "&runs=" + std::to_string(runs));
  const Json result =
      h.waitReport({{"page", "read_bench"}, {"kind", "bench"}}, mark, std::chrono::seconds(120 + 10 * runs));
  const std::string loadAfter = loadAverage();
  h.stop();

  if (!result.value("ok", false)) throw std::runtime_error("the page failed: " + result.dump());
  if (result["invoke_sha256"] != digest || result["fetch_sha256"] != digest)
    throw std::runtime_error("the bytes differ from the file's: " + result.dump());
  const auto invokeMs = result["invoke_ms"].get<std::vector<double>>();
  const auto fetchMs = result["fetch_ms"].get<std::vector<double>>();
  const double a = median(invokeMs), b = median(fetchMs);
  const double ratio = b > 0 ? a / b : 0;

  std::printf("read_chunk vs fetch, 32 MiB, same bytes (%s), %d rounds each, medians; %u CPUs\n",
              linked ? "one file" : "identical copies", runs, std::thread::hardware_concurrency());
  std::printf("%-34s %7.1f ms  vs %7.1f ms   ratio %.2f  (goal <= %.1f: %s)\n", "read_chunk / fetch, 32 MiB",
              a, b, ratio, kGoal, ratio <= kGoal ? "meets" : "misses");
  std::printf("  read_chunk:%s\n  fetch:     %s\n", samples(invokeMs).c_str(), samples(fetchMs).c_str());
  std::printf("  throughput: read_chunk %.0f MB/s, fetch %.0f MB/s\n", kLen / a / 1000, kLen / b / 1000);
  std::printf("  load average before %s, after %s\n", loadBefore.c_str(), loadAfter.c_str());
  // The rounds' own ratios, one per interleaved pair, for bench/run.sh's table.
  std::vector<double> pairs;
  for (std::size_t i = 0; i < invokeMs.size() && i < fetchMs.size(); ++i)
    if (fetchMs[i] > 0) pairs.push_back(invokeMs[i] / fetchMs[i]);
  if (!pairs.empty())
    std::printf("RATIO read_chunk %.3f %.3f %.3f\n", *std::min_element(pairs.begin(), pairs.end()),
                median(pairs), *std::max_element(pairs.begin(), pairs.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  int concurrent = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0 && std::atoi(arg.c_str() + 7) > 0) {
      runs = std::atoi(arg.c_str() + 7);
    } else if (arg.rfind("--concurrent=", 0) == 0 && std::atoi(arg.c_str() + 13) > 0) {
      concurrent = std::atoi(arg.c_str() + 13);
    } else {
      std::cerr << "usage: lw_read_chunk_driver [--runs=N | --concurrent=C]\n";
      return 2;
    }
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, removeServedAndDie);
  lw::e2e::harnessFolders() = {LW_E2E_PEERS_DIR, LW_E2E_PAGES_DIR};
  try {
    return run(runs, concurrent);
  } catch (const std::exception& e) {
    std::cerr << "lw_read_chunk_driver: " << e.what() << "\n";
    return 1;
  }
}
