#pragma once
// The user's settings ("watch", "bm:…") in a small JSON file, written atomically in the background on
// every change (the newest wins, one write at a time). Keys and strings are kept byte for byte, also
// when they are not UTF-8 (a path is bytes).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/state_writer.h"
#include "support/task.h"

namespace lw {

class SettingsStore {
 public:
  // `path` is the settings file; it is read once here. A missing or broken file means no settings.
  explicit SettingsStore(std::string path);
  std::optional<nlohmann::json> get(const std::string& key) const;
  // Write failures are absorbed: the value stays in memory for this run.
  void set(const std::string& key, nlohmann::json value);
  // Ends once every value set so far is on disk (or its write failed).
  Task<void> written();
  const std::string& path() const { return path_; }
  StateWriter& writer() { return writer_; }
  const StateWriter& writer() const { return writer_; }

 private:
  std::string path_;
  nlohmann::json values_ = nlohmann::json::object();
  StateWriter writer_;
};

}  // namespace lw
