// A big kept library's own work on the main loop: reading and writing a state file of 10,000 uploaded
// items, and the snapshot the page gets after every change (a stat() per item for "here"), as the
// "kept-changed" event's script.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bridge/web_host.h"
#include "kept/kept_library.h"

namespace {

namespace fs = std::filesystem;
constexpr int kItems = 10000;

lw::Item bigItem(int i) {
  char vid[40];
  std::snprintf(vid, sizeof vid, "3f2a9c4e-71b0-4d2a-9e1f-%012d", i);
  lw::Item item;
  item.vid = vid;
  item.sid = "session-2024-06-01-morning-heat-3";
  item.name = "RACE" + std::to_string(1000 + i) + ".MP4";
  item.size = 2'147'483'648 + i;
  item.file = item.vid + ".mp4";
  item.token = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  item.sent = item.size;
  item.done_at = 1717236000.123456 + i;
  item.added = 1717230000.654321 + i;
  return item;
}

// A library of 10,000 uploaded items whose files are all there (empty files in a temporary folder).
struct BigLibrary {
  fs::path root;
  std::unique_ptr<lw::KeptLibrary> library;
  BigLibrary() {
    char pattern[] = "/tmp/lw-kept-library-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    library = std::make_unique<lw::KeptLibrary>(
        lw::KeptPaths{(root / "videos").string(), (root / "data/kept-videos.json").string()});
    for (int i = 0; i < kItems; ++i) {
      library->items.push_back(bigItem(i));
      const int fd = ::open((root / "videos" / library->items.back().file).c_str(),
                            O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  ~BigLibrary() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

BigLibrary& big() {
  static BigLibrary b;
  return b;
}

void BM_EncodeSaved(benchmark::State& state) {
  const lw::Saved saved{big().library->items, big().library->prefs};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = lw::encodeSaved(saved);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeSaved)->Unit(benchmark::kMillisecond);

void BM_DecodeSaved(benchmark::State& state) {
  const std::string text = lw::encodeSaved(lw::Saved{big().library->items, big().library->prefs});
  for (auto _ : state) benchmark::DoNotOptimize(lw::decodeSaved(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSaved)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(big().library->snapshot());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

// A command's reply: the snapshot as the page's JSON text.
void BM_SnapshotReply(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lw::pageJson(big().library->snapshot()));
}
BENCHMARK(BM_SnapshotReply)->Unit(benchmark::kMillisecond);

// The same text written straight out; the hub writes it off the main loop after taking the values.
void BM_SnapshotText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(big().library->snapshotText());
}
BENCHMARK(BM_SnapshotText)->Unit(benchmark::kMillisecond);

// What the main loop does for "kept-changed" now: taking the values the text is written from.
void BM_SnapshotValues(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(big().library->snapshotTextLater());
}
BENCHMARK(BM_SnapshotValues)->Unit(benchmark::kMillisecond);

// What the hub does on "kept-changed": the snapshot, as the script the page runs.
void BM_KeptChangedScript(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lw::emitScript("kept-changed", big().library->snapshot()));
}
BENCHMARK(BM_KeptChangedScript)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
