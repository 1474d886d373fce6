/*
 * Works out the user's XDG folders as path strings, without creating or checking them. Each call
 * reads the environment again, and the config, data and cache folders fall back to a path under
 * homeFolder(). The videos folder comes from a line of user-dirs.dirs under the config home,
 * parsed by userDirValue.
 */
#include "support/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

namespace lw {

namespace {

// An unset variable and an empty one look the same to callers.
std::string fromEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// XDG base folders must be absolute; a relative or empty value is ignored.
std::string xdgFolder(const char* name, const char* fallbackUnderHome) {
  std::string value = fromEnv(name);
  if (!value.empty() && value.front() == '/') return value;
  return homeFolder() + "/" + fallbackUnderHome;
}

// One line of user-dirs.dirs, read the way GLib reads it: NAME="$HOME/rest" or NAME="/absolute".
std::optional<std::string> userDirValue(std::string_view line, std::string_view name) {
  auto skipBlanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skipBlanks();
  if (!line.starts_with(name)) return std::nullopt;
  line.remove_prefix(name.size());
  skipBlanks();
  // Requiring "=" right after the name and blanks rejects longer names that merely start with it,
  // such as XDG_VIDEOS_DIR_OLD.
  if (line.empty() || line.front() != '=') return std::nullopt;
  line.remove_prefix(1);
  skipBlanks();
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);
  bool relative = false;
  if (line.starts_with("$HOME")) {
    line.remove_prefix(5);
    relative = true;
  } else if (line.empty() || line.front() != '/') {
    return std::nullopt;
  }
  std::string value;
  while (!line.empty() && line.front() != '"') {
    // A backslash is dropped and the character after it kept, so an escaped quote does not end the
    // value.
    if (line.front() == '\\' && line.size() > 1) line.remove_prefix(1);
    value.push_back(line.front());
    line.remove_prefix(1);
  }
  if (relative) {
    // Only "/" or the closing quote may follow $HOME, so "$HOMEX/a" is refused. With the home
    // /home/me, "$HOME/Clips/" becomes /home/me/Clips once the trailing slash is stripped below.
    if (!value.empty() && value.front() != '/') return std::nullopt;
    value = homeFolder() + value;
  }
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

std::string homeFolder() {
  std::string home = fromEnv("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // pw_dir points into `buffer`, so it has to be copied into the returned string before the buffer
  // goes. A failed lookup or a user without an entry ends at "/".
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::string configHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
std::string dataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
std::string cacheHome() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }
std::string appDataFolder() { return dataHome() + "/Lapwarden"; }
std::string appConfigFolder() { return configHome() + "/Lapwarden"; }

std::string videosFolder() {
  // If the file cannot be opened, the loop reads no line and the fallback applies. A line that
  // does not parse leaves an earlier match in place.
  std::ifstream in(configHome() + "/user-dirs.dirs");
  std::optional<std::string> found;
  for (std::string line; std::getline(in, line);) {
    // The last assignment wins, as when the file is sourced by a shell.
    if (auto value = userDirValue(line, "XDG_VIDEOS_DIR")) found = std::move(value);
  }
  return found ? *found : homeFolder() + "/Videos";
}

}  // namespace lw
