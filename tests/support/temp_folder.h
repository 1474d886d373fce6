#pragma once
// Temporary folders for tests: each fresh under the system's temporary folder (TMPDIR), so a test run
// side by side with another never shares one.
#include <filesystem>
#include <string>

namespace lw::testing {

// Makes a fresh folder "PREFIX-XXXXXX" under the temporary folder and returns it; the caller removes it.
// Throws when it cannot be made.
std::filesystem::path makeTempFolder(const std::string& prefix = "lw-test");

// A fresh temporary folder, removed with everything in it when it goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "lw-test") : path_(makeTempFolder(prefix)) {}
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace lw::testing
