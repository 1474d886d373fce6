// A big kept library against an empty one, in the real app on a private desktop of its own (the
// end-to-end harness). Each round launches the app on an empty library and on one of 10,000 uploaded
// items (their files all in the folder), alternating, and times in each:
//   the launch, from just before exec to the page's load event     (goal: big <= 1.5 × empty + 0.3 s)
//   a keep's reply (a 1 MiB video from a scanned card), then kept_list's, then the remove's of that video,
//   timed in the page                                               (goal: big <= 2 × empty + 150 ms;
//                                                                    kept_list <= 50 ms)
//   a 64 MiB upload, from kept_upload_now to the "kept-changed" that shows it done (goal: big <= 1.5 × empty)
// Prints the medians and, for bench/run.sh's table, one RATIO line each: a figure over its budget per
// round (goal <= 1), kept_list in milliseconds, the upload as big over empty.
//
//   lw_library_driver [--runs=N] [--items=M] [--calls=C]     (defaults 5 rounds, 10,000 items, 5 calls)
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "kept_fixture.h"
#include "page_bench_support.h"

namespace {

namespace fs = std::filesystem;
using namespace lw::bench;
using lw::e2e::Json;
using Ordered = nlohmann::ordered_json;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kUploadSize = 64 * kMiB;

double wallMs() { return static_cast<double>(g_get_real_time()) / 1000.0; }

// The state file's items, as the app writes them: `count` uploaded a day ago, files present.
Ordered uploadedItems(int count) {
  Ordered items = Ordered::array();
  const double now = static_cast<double>(g_get_real_time()) / 1e6;
  for (int i = 0; i < count; ++i) {
    char vid[40];
    std::snprintf(vid, sizeof vid, "3f2a9c4e-71b0-4d2a-9e1f-%012d", i);
    const std::string file = std::string(vid) + ".mp4";
    Ordered item;
    item["vid"] = vid;
    item["sid"] = "session-2024-06-01-morning-heat-3";
    item["name"] = "RACE" + std::to_string(1000 + i) + ".MP4";
    item["size"] = 2147483648 + i;
    item["file"] = file;
    item["token"] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    item["sent"] = 2147483648 + i;
    item["done_at"] = now - 86400 + i * 0.001;
    item["added"] = now - 90000 + i * 0.001;
    items.push_back(std::move(item));
  }
  return items;
}

// The state file listing `items`, and their files in the folder: a start on a library that did not
// list them may have cleared them away. The upload's video is linked in from beside the folder.
void writeState(lw::e2e::Harness& h, Ordered items) {
  const fs::path folder = h.home() / "Videos/Lapwarden";
  for (const auto& item : items) {
    const fs::path file = folder / item["file"].get<std::string>();
    if (fs::exists(file)) continue;
    if (item["vid"] == "bench-upload")
      fs::create_hard_link(h.root() / "upload.bin", file);
    else
      std::ofstream(file, std::ios::binary);
  }
  Ordered root;
  root["items"] = std::move(items);
  root["prefs"] = Ordered{{"auto", true}, {"keep_days", 30}, {"paused", true}};
  writeFile(h.appDataDir() / "kept-videos.json", root.dump());
}

struct Round {
  double launchMs = 0, keepMs = 0, listMs = 0, removeMs = 0, uploadMs = 0;
};

Json bench(lw::e2e::Harness& h, const std::string& query) {
  const std::size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/library_bench.html?" + query);
  Json result = h.waitReport({{"page", "library_bench"}, {"kind", "bench"}}, mark, std::chrono::seconds(120));
  if (!result.value("ok", false)) throw std::runtime_error("the page failed: " + result.dump());
  return result;
}

// One launch on the library `items` (plus nothing else): launch, keeps, lists, removes.
Round callsRound(lw::e2e::Harness& h, const Ordered& items, int calls) {
  writeState(h, items);
  Round r;
  const std::size_t mark = h.reportMark();
  const double start = wallMs();
  h.launchApp({.env = {{"GTK_USE_PORTAL", "1"}}});
  const Json loaded = h.waitReport({{"page", "app"}, {"kind", "load"}}, mark);
  r.launchMs = loaded.value("at", 0.0) - start;
  std::size_t picking = h.reportMark();
  h.openPage("/__e2e/pages/pick.html");
  const Json picked = h.waitReport({{"page", "pick"}, {"kind", "picked"}}, picking)["result"];
  std::int64_t id = 0;
  if (picked.value("ok", false) && picked["value"].is_object())
    for (const auto& file : picked["value"]["files"])
      if (file.value("name", "") == "BENCH.MP4") id = file.value("id", std::int64_t{0});
  if (id <= 0) throw std::runtime_error("the scan did not list BENCH.MP4: " + picked.dump());
  std::string tokens;
  for (int i = 0; i < calls; ++i) tokens += (i ? "," : "") + lw::e2e::newUploadToken(h, kMiB);
  const Json result = bench(h, "mode=calls&id=" + std::to_string(id) + "&tokens=" + tokens);
  r.keepMs = median(result["keep_ms"].get<std::vector<double>>());
  r.listMs = median(result["list_ms"].get<std::vector<double>>());
  r.removeMs = median(result["remove_ms"].get<std::vector<double>>());
  h.stopApp();
  return r;
}

// One launch on `items` plus a waiting 64 MiB video: the time its immediate upload takes.
double uploadRound(lw::e2e::Harness& h, Ordered items) {
  const std::string token = lw::e2e::newUploadToken(h, kUploadSize);
  Ordered item;
  item["vid"] = "bench-upload";
  item["sid"] = "bench";
  item["name"] = "UPLOAD.MP4";
  item["size"] = kUploadSize;
  item["file"] = "bench-upload.mp4";
  item["token"] = token;
  item["sent"] = 0;
  item["added"] = static_cast<double>(g_get_real_time()) / 1e6;
  items.push_back(std::move(item));
  writeState(h, std::move(items));
  h.launchApp({.env = {{"GTK_USE_PORTAL", "1"}}});
  const double ms = bench(h, "mode=upload&vid=bench-upload")["upload_ms"].get<double>();
  h.stopApp();
  return ms;
}

std::string ratioLine(const std::string& name, std::vector<double> values) {
  char line[160];
  std::snprintf(line, sizeof line, "RATIO %s %.3f %.3f %.3f", name.c_str(),
                *std::min_element(values.begin(), values.end()), median(values),
                *std::max_element(values.begin(), values.end()));
  return line;
}

int run(int runs, int count, int calls) {
  const std::string loadBefore = loadAverage();
  lw::e2e::Harness h;
  h.start();
  const fs::path card = h.home() / "CARD";
  writeFile(card / "DCIM/BENCH.MP4", std::string(static_cast<std::size_t>(kMiB), 'v'));
  const fs::path folder = h.home() / "Videos/Lapwarden";
  fs::create_directories(folder);
  {
    // Random bytes, so nothing on the way can shrink them.
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(static_cast<std::size_t>(kUploadSize), '\0');
    random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    writeFile(h.root() / "upload.bin", bytes);
  }
  const Ordered none = Ordered::array();
  const Ordered big = uploadedItems(count);
  // The chooser answers from a queue: the card, once for every launch's pick.
  std::vector<std::string> answers = {(h.root() / "portal.jsonl").string()};
  for (int i = 0; i < 2 * runs + 2; ++i) answers.push_back(card.string());
  h.startPeer("portal_peer", answers);
  h.waitForBusName("org.freedesktop.portal.Desktop");

  callsRound(h, none, 1);  // warm the file cache
  callsRound(h, big, 1);
  std::vector<Round> empty, full;
  for (int i = 0; i < runs; ++i) {
    empty.push_back(callsRound(h, none, calls));
    full.push_back(callsRound(h, big, calls));
    empty.back().uploadMs = uploadRound(h, none);
    full.back().uploadMs = uploadRound(h, big);
  }
  const std::string loadAfter = loadAverage();
  h.stop();

  const auto pick = [](const std::vector<Round>& rounds, double Round::*field) {
    std::vector<double> out;
    for (const auto& r : rounds) out.push_back(r.*field);
    return out;
  };
  std::printf("a kept library of %d uploaded items vs an empty one, %d rounds, medians; %u CPUs\n", count,
              runs, std::thread::hardware_concurrency());
  struct Figure {
    const char* label;
    double Round::*field;
    double times, plus;  // the budget: times × empty + plus
    const char* name;
  };
  const Figure figures[] = {
      {"launch to page loaded", &Round::launchMs, 1.5, 300, "library_launch"},
      {"keep_video reply (1 MiB)", &Round::keepMs, 2, 150, "library_keep"},
      {"kept_remove reply", &Round::removeMs, 2, 150, "library_remove"},
      {"64 MiB upload", &Round::uploadMs, 1.5, 0, "library_upload"},
  };
  std::vector<std::string> lines;
  for (const auto& f : figures) {
    const auto a = pick(empty, f.field), b = pick(full, f.field);
    const double budget = f.times * median(a) + f.plus;
    std::printf("%-28s %8.1f ms  vs empty %8.1f ms   budget %8.1f ms (%s)\n", f.label, median(b), median(a),
                budget, median(b) <= budget ? "meets" : "misses");
    std::printf("  big:  %s\n  empty:%s\n", samples(b).c_str(), samples(a).c_str());
    std::vector<double> pairs;
    for (std::size_t i = 0; i < a.size(); ++i) pairs.push_back(b[i] / (f.times * a[i] + f.plus));
    lines.push_back(ratioLine(f.name, pairs));
  }
  const auto lists = pick(full, &Round::listMs);
  std::printf("%-28s %8.1f ms  (empty %.1f ms; goal <= 50 ms: %s)\n", "kept_list reply", median(lists),
              median(pick(empty, &Round::listMs)), median(lists) <= 50 ? "meets" : "misses");
  lines.push_back(ratioLine("library_list_ms", lists));
  std::printf("  load average before %s, after %s\n", loadBefore.c_str(), loadAfter.c_str());
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, items = 10000, calls = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0 && std::atoi(arg.c_str() + 7) > 0) {
      runs = std::atoi(arg.c_str() + 7);
    } else if (arg.rfind("--items=", 0) == 0 && std::atoi(arg.c_str() + 8) > 0) {
      items = std::atoi(arg.c_str() + 8);
    } else if (arg.rfind("--calls=", 0) == 0 && std::atoi(arg.c_str() + 8) > 0) {
      calls = std::atoi(arg.c_str() + 8);
    } else {
      std::cerr << "usage: lw_library_driver [--runs=N] [--items=M] [--calls=C]\n";
      return 2;
    }
  }
  lw::e2e::harnessFolders() = {LW_E2E_PEERS_DIR, LW_E2E_PAGES_DIR};
  try {
    return run(runs, items, calls);
  } catch (const std::exception& e) {
    std::cerr << "lw_library_driver: " << e.what() << "\n";
    return 1;
  }
}
