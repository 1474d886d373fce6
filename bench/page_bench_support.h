#pragma once
// What the page benchmark drivers share: the file the service serves for the page (removed on every way
// out), the test pages copied beside it, and the figures they print.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace lw::bench {

namespace fs = std::filesystem;

// The served copy, removed on every way out, a signal included.
inline char gServedPath[4096];

inline void removeServedAndDie(int sig) {
  if (gServedPath[0]) ::unlink(gServedPath);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct ServedFile {
  fs::path path;
  ~ServedFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
    gServedPath[0] = '\0';
  }
};

using lw::testing::writeFile;

// The test pages, copied into the served folder; each lands whole (write, then rename), so a run
// beside this one never reads half a page.
inline void copyPages(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    const fs::path target = to / entry.path().filename();
    const fs::path temporary =
        to / ("." + entry.path().filename().string() + "." + std::to_string(::getpid()));
    fs::copy_file(entry.path(), temporary, fs::copy_options::overwrite_existing);
    fs::rename(temporary, target);
  }
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline std::string samples(const std::vector<double>& values) {
  std::ostringstream text;
  text.precision(1);
  text << std::fixed;
  for (double v : values) text << " " << v;
  return text.str();
}

}  // namespace lw::bench
