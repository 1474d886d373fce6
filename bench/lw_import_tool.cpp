// Runs the importer's own work on a path, for side-by-side timing against standard tools.
//   lw_import_tool info <file>           file_info's answer as JSON
//   lw_import_tool chunk <file> <offset> <len>   how many bytes read_chunk returns
//   lw_import_tool scan <folder>         one line per kept file: size, mtime, path
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bridge/file_access.h"
#include "hub/mac_hub.h"
#include "importer/drive_scan.h"

namespace {

int usage() {
  std::fputs("usage: lw_import_tool info <file> | chunk <file> <offset> <len> | scan <folder>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::string path = argv[2];
  try {
    if (command == "info" && argc == 3) {
      std::puts(lw::fileInfo(path).dump().c_str());
      return 0;
    }
    if (command == "chunk" && argc == 5) {
      const auto bytes = lw::readChunk(path, std::atoll(argv[3]), std::atoll(argv[4]));
      std::printf("%zu\n", bytes.size());
      return 0;
    }
    if (command == "scan" && argc == 3) {
      // No settings are read or written: the hub here only hands out ids.
      lw::MacHub hub(lw::Platform{}, lw::SettingsStore("/nonexistent/lw-import-tool/settings.json"));
      const auto scan = lw::scanDrive(path, "scan", hub);
      std::string out;
      out.reserve(scan.files.size() * 64);
      for (const auto& f : scan.files) {
        out += std::to_string(f.size) + ' ' + std::to_string(f.mtime) + ' ' + hub.fileURL(f.id) + '\n';
      }
      std::fwrite(out.data(), 1, out.size(), stdout);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return usage();
}
