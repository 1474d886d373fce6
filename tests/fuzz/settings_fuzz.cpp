// The settings file as found on disk: any bytes load without failing, and what loads can be read back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "hub/settings_store.h"

namespace {

std::string settingsPath() {
  static const std::string path = [] {
    // Memory-backed where there is one: the target writes a file for every input.
    char folder[] = "/dev/shm/lw-settings-fuzz-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    return std::string(folder) + "/settings.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = settingsPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  const lw::SettingsStore store(path);
  (void)store.get("watch");
  // A key taken from the input itself, as a "bm:" key would be.
  const std::string key(reinterpret_cast<const char*>(data), size < 40 ? size : 40);
  if (auto value = store.get("bm:" + key))
    (void)value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto value = store.get(key))
    (void)value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
