#include "hub/login_token_store.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/atomic_file.h"
#include "support/log.h"
#include "support/unicode.h"
#include "support/user_folders.h"

namespace lw {

namespace {

// The folder is made on demand; when that fails the following read or delete fails quietly.
std::string tokenFilePathInMadeFolder() {
  makeFolders(appDataFolder());
  return loginTokenFilePath();
}

// The token file's "token" string, if it holds one.
std::optional<std::string> readTokenFile() {
  try {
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
    log::caught(log::Level::info, "reading the login token file");
    return std::nullopt;
  }
}

}  // namespace

std::string loginTokenFilePath() { return appDataFolder() + "/login.json"; }

Task<void> saveLoginToken(std::optional<std::string> token, CredentialStore& store) {
  bool done = false;
  try {
    const bool keep = token && !token->empty() && graphemeCount(*token) <= kMaxLoginTokenLength;
    if (keep) {
      auto step = store.store(std::move(*token));
      done = co_await step;
    } else {
      auto step = store.clear();
      done = co_await step;
    }
  } catch (...) {
    // A failed save leaves whatever was stored before.
    log::caught(log::Level::info, "saving the login token");
  }
  if (!done) co_return;
  std::error_code ignored;
  std::filesystem::remove(tokenFilePathInMadeFolder(), ignored);
}

Task<std::optional<std::string>> loadLoginToken(CredentialStore& store) {
  StoredSecret stored;
  try {
    auto lookup = store.lookup();
    stored = co_await lookup;
  } catch (...) {
    log::caught(log::Level::info, "looking up the login token");
    stored = {};
  }
  if (stored.secret) co_return stored.secret;
  // A clear the store could not confirm: the token file is still there, but its token was cleared too.
  if (stored.cleared) co_return std::nullopt;
  co_return readTokenFile();
}

}  // namespace lw
