#include "hub/settings_store.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/atomic_file.h"

namespace lw {

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) values_ = std::move(parsed);
}

std::optional<nlohmann::json> SettingsStore::get(const std::string& key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void SettingsStore::set(const std::string& key, nlohmann::json value) {
  values_[key] = std::move(value);
  try {
    const auto folder = std::filesystem::path(path_).parent_path();
    if (!folder.empty()) makeFolders(folder.string());
    // Replacing bytes that are not UTF-8 keeps one odd key from blocking every later write.
    writeFileAtomically(path_, values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  } catch (...) {
    // The user cannot act on a settings write that failed; the value still holds for this run.
  }
}

}  // namespace lw
