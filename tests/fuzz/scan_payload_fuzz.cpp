// Scan roots and the scan's JSON form on hostile names: bytes that are not UTF-8, control characters,
// slashes at the end. Whatever the names, the payload serialises, parses back and keeps every id.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hub/mac_hub.h"
#include "importer/drive_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fields separated by NUL: root, label, then name and folder pairs.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at <= text.size() && fields.size() < 64) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    fields.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  while (fields.size() < 2) fields.emplace_back();

  // A root that does not exist: only the naming rules run, never a walk of a real folder.
  static lw::MacHub hub(lw::Platform{}, lw::SettingsStore("/nonexistent/lw-scan-fuzz/settings.json"));
  lw::DriveScan scan = lw::scanDrive("/nonexistent/lw-scan-fuzz/" + fields[0], fields[1], hub);
  if (!scan.files.empty() || (scan.root.size() > 1 && scan.root.back() == '/')) std::abort();
  for (std::size_t i = 2; i + 1 < fields.size(); i += 2) {
    scan.files.push_back({static_cast<std::int64_t>(i), fields[i], fields[i + 1],
                          static_cast<std::int64_t>(size), -static_cast<std::int64_t>(i),
                          i % 4 == 0 ? "data" : "video"});
  }
  const auto payload = lw::scanPayload(scan);
  const auto text2 = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto back = nlohmann::json::parse(text2);
  if (back["files"].size() != scan.files.size()) std::abort();
  for (std::size_t i = 0; i < scan.files.size(); ++i) {
    if (back["files"][i]["id"] != scan.files[i].id) std::abort();
  }
  return 0;
}
