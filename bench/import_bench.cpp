// The importer's own work: the logger header reader over a file at the size limit, and a drive scan
// of a card with twenty thousand entries.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bridge/file_access.h"
#include "hub/mac_hub.h"
#include "importer/drive_scan.h"
#include "importer/logger_header.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// The fixed seed gives the same bytes on every run, so timings of different runs compare. Each
// draw fills eight bytes, lowest first; a size that is not a multiple of eight keeps a zero tail:
// for 20, bytes 16 to 19 stay 0.
std::vector<std::uint8_t> randomBytes(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t w = rng();
    for (int k = 0; k < 8; ++k) out[i + k] = static_cast<std::uint8_t>(w >> (8 * k));
  }
  return out;
}

// Overwrites in place and never grows the buffer, so at + bytes.size() must not exceed
// data.size().
void put(std::vector<std::uint8_t>& data, std::size_t at, const std::string& bytes) {
  std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
}

// One header record: the tag, the value's length as four bytes, lowest first, then the value.
// "Kart 7" is 6 bytes long, so its length goes out as 06 00 00 00.
std::string record(const std::string& tag, const std::string& value) {
  std::string r = "<h" + tag + '?';
  const auto n = static_cast<std::uint32_t>(value.size());
  for (int shift = 0; shift < 32; shift += 8) r += static_cast<char>(n >> shift);
  return r + "?>" + value;
}

// Built on first use and then shared by the benchmarks here, so a caller that wants to change
// bytes must work on a copy.
const std::vector<std::uint8_t>& bufferAtTheLimit() {
  static const auto data = randomBytes(static_cast<std::size_t>(lw::kMaxLoggerFileSize));
  return data;
}

// The marker and no usable record: all five fields are searched to the last byte.
void BM_ReadLoggerHeaderNoRecords(benchmark::State& state) {
  // Plain auto makes a copy, so the marker does not end up in the shared buffer.
  auto data = bufferAtTheLimit();
  put(data, 0, "<hCNF");
  for (auto _ : state) benchmark::DoNotOptimize(lw::readLoggerHeader(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_ReadLoggerHeaderNoRecords)->Unit(benchmark::kMillisecond);

// A logger's usual layout: every record right after the marker.
void BM_ReadLoggerHeaderFullHeader(benchmark::State& state) {
  auto data = bufferAtTheLimit();
  // These 111 bytes replace the start of the buffer; random bytes still follow up to the size
  // limit.
  put(data, 0,
      "<hCNF" + record("RCR", "Ayla Brandt") + record("VEH", "Kart 7") + record("TRK", "Hollow Ring") +
          record("TMD", "14/06/2025") + record("TMT", "10:15:00"));
  for (auto _ : state) benchmark::DoNotOptimize(lw::readLoggerHeader(data));
}
BENCHMARK(BM_ReadLoggerHeaderFullHeader)->Unit(benchmark::kMicrosecond);

// Aborts on failure, since a card with files missing would give a timing for the wrong amount of
// work.
void touch(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, "x", 1) != 1) std::abort();
  ::close(fd);
}

// prefix, number, suffix (appended in order: a string built by prepending trips a GCC 12 warning)
std::string named(const char* prefix, int n, const char* suffix) {
  std::string s = prefix;
  s += std::to_string(n);
  s += suffix;
  return s;
}

// A camera folder of clips with thumbnails and a logger folder of day folders: 20,000 entries.
void makeCard(const fs::path& root) {
  // Counts folders as well as files, but not the root, which is only created as a parent of DCIM.
  int entries = 0;
  auto folder = [&](const fs::path& p) {
    fs::create_directories(p);
    ++entries;
  };
  auto file = [&](const fs::path& p) {
    touch(p);
    ++entries;
  };
  folder(root / "DCIM");
  for (int f = 0; f < 20; ++f) {
    const fs::path clips = root / "DCIM" / named("", 100 + f, "CLIPS");
    folder(clips);
    for (int i = 0; i < 400; ++i) file(clips / named("C", f * 1000 + i, ".MP4"));
    // Thumbnails share the stems of the folder's first 100 clips. DCIM comes to 1 + 20 × 501 =
    // 10,021 entries.
    for (int i = 0; i < 100; ++i) file(clips / named("C", f * 1000 + i, ".THM"));
  }
  folder(root / "LOGS");
  for (int d = 0; d < 40; ++d) {
    const fs::path day = root / "LOGS" / named("day", d, "");
    folder(day);
    for (int i = 0; i < 248; ++i) {
      // The four extensions take turns, 62 files of each per day folder.
      const char* ext = i % 4 == 0 ? ".xrk" : i % 4 == 1 ? ".csv" : i % 4 == 2 ? ".vbo" : ".txt";
      file(day / named("s", i, ext));
    }
  }
  // LOGS adds 1 + 40 × 249 = 9,961, making 19,982, so 18 readme files fill the card up to 20,000.
  for (int i = 0; entries < 20000; ++i) file(root / named("readme", i, ".txt"));
}

void BM_ScanDriveCard(benchmark::State& state) {
  lw::testing::TempFolder dir("lw-import-bench");
  makeCard(dir.path() / "card");
  const std::string root = (dir.path() / "card").string();
  std::size_t found = 0;
  for (auto _ : state) {
    // A new hub for each pass keeps one scan's files out of the next; building it is part of the
    // measured time.
    lw::MacHub hub(lw::Platform{}, lw::SettingsStore((dir.path() / "settings.json").string()));
    found = lw::scanDrive(root, "card", hub).files.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["files"] = static_cast<double>(found);
}
BENCHMARK(BM_ScanDriveCard)->Unit(benchmark::kMillisecond);

void BM_FileInfoAtTheLimit(benchmark::State& state) {
  lw::testing::TempFolder dir("lw-import-bench");
  const fs::path file = dir.path() / "run.xrk";
  {
    const auto& data = bufferAtTheLimit();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as a failure too, so the file measured has the full size.
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::close(fd);
  }
  for (auto _ : state) benchmark::DoNotOptimize(lw::fileInfo(file.string()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * lw::kMaxLoggerFileSize);
}
BENCHMARK(BM_FileInfoAtTheLimit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
