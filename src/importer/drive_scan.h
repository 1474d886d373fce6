#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lw {

// Hands out the id each found file is known by from then on (the hub's file registry).
class FileRegistrar {
 public:
  virtual std::int64_t registerFile(const std::string& path) = 0;

 protected:
  ~FileRegistrar() = default;
};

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

// Walks `root`, registers every kept file with `files` and returns the scan. Never fails.
DriveScan scanDrive(const std::string& root, const std::string& label, FileRegistrar& files);

// The scan's JSON form: the "drive-found" payload and the element of take_pending.
nlohmann::json scanPayload(const DriveScan& scan);

}  // namespace lw
