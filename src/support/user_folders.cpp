#include "support/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace lw {

namespace {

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

}  // namespace

std::string homeFolder() {
  std::string home = fromEnv("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::string configHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
std::string dataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
std::string cacheHome() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }
std::string appDataFolder() { return dataHome() + "/Lapwarden"; }
std::string appConfigFolder() { return configHome() + "/Lapwarden"; }

}  // namespace lw
