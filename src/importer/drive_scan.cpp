#include "importer/drive_scan.h"

#include "hub/mac_hub.h"

namespace lw {

// PLACEHOLDER walk until the scanner lands: finds nothing.
DriveScan scanDrive(const std::string& root, const std::string& label, MacHub&) { return {root, label, {}}; }

nlohmann::json scanPayload(const DriveScan& scan) {
  auto files = nlohmann::json::array();
  for (const auto& f : scan.files) {
    files.push_back({{"id", f.id},
                     {"name", f.name},
                     {"folder", f.folder},
                     {"size", f.size},
                     {"mtime", f.mtime},
                     {"kind", f.kind}});
  }
  return {{"root", scan.root}, {"label", scan.label}, {"files", std::move(files)}};
}

}  // namespace lw
