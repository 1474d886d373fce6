#include "hub/login_token_store.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/atomic_file.h"
#include "support/unicode.h"
#include "support/user_folders.h"

namespace lw {

namespace {

// The folder is made on demand; when that fails the following read or delete fails quietly.
std::string tokenFilePathInMadeFolder() {
  makeFolders(appDataFolder());
  return loginTokenFilePath();
}

}  // namespace

std::string loginTokenFilePath() { return appDataFolder() + "/login.json"; }

void saveLoginToken(const std::optional<std::string>& token, CredentialStore& store) {
  try {
    const bool keep = token && !token->empty() && graphemeCount(*token) <= kMaxLoginTokenLength;
    const bool done = keep ? store.store(*token) : store.clear();
    if (!done) return;
    std::error_code ignored;
    std::filesystem::remove(tokenFilePathInMadeFolder(), ignored);
  } catch (...) {
    // A failed save leaves whatever was stored before.
  }
}

std::optional<std::string> loadLoginToken(CredentialStore& store) {
  try {
    if (auto stored = store.lookup()) return stored;
    std::ifstream in(tokenFilePathInMadeFolder(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    const auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return std::nullopt;
    const auto found = parsed.find("token");
    if (found == parsed.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace lw
