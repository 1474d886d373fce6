#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lw {

class MacHub;

struct FoundFile {
  std::int64_t id = 0;
  std::string name;
  std::string folder;  // relative to the scan root, no leading or trailing "/"
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::string kind;  // "data" or "video"
};

struct DriveScan {
  std::string root;  // absolute, no trailing "/"
  std::string label;
  std::vector<FoundFile> files;  // oldest first
};

// Walks `root`, registers every kept file in the hub and returns the scan. Never fails.
DriveScan scanDrive(const std::string& root, const std::string& label, MacHub& hub);

// The scan's JSON form: the "drive-found" payload and the element of take_pending.
nlohmann::json scanPayload(const DriveScan& scan);

}  // namespace lw
