#include "hub/settings_store.h"

#include <fstream>
#include <sstream>

#include "support/atomic_file.h"
#include "support/base64.h"
#include "support/json.h"
#include "support/log.h"
#include "support/unicode.h"

namespace lw {

namespace {

// JSON text is UTF-8, but a settings key or value can be a path, and a path is bytes. Such a string
// is written as this marker and its bytes in Base64. No path or key can start with U+0000, so the
// marker never meets a plain string, and files written before it read as they always did.
constexpr std::string_view kBytesMarker{"\0base64:", 8};

std::string encodeText(const std::string& text) {
  if (isValidUtf8(text) && !text.starts_with(kBytesMarker)) return text;
  return std::string(kBytesMarker) +
         base64Encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string decodeText(const std::string& text) {
  if (!text.starts_with(kBytesMarker)) return text;
  const auto bytes = base64Decode(std::string_view(text).substr(kBytesMarker.size()));
  if (!bytes) return text;
  return std::string(bytes->begin(), bytes->end());
}

// Applies `convert` to every string in `value`, object keys included.
template <typename F>
Json convertStrings(const Json& value, F convert) {
  if (value.is_string()) return convert(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(convertStrings(item, convert));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[convert(key)] = convertStrings(item, convert);
    return out;
  }
  return value;
}

}  // namespace

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)), writer_(path_, 0644, false) {
  removeLeftTemporaries(path_);  // from a run that ended mid-write
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) values_ = convertStrings(parsed, decodeText);
}

std::optional<Json> SettingsStore::get(const std::string& key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void SettingsStore::set(const std::string& key, Json value) {
  values_[key] = std::move(value);
  // The user cannot act on a settings write that failed; the value still holds for this run.
  try {
    writer_.write(convertStrings(values_, encodeText).dump(2) + "\n");
  } catch (...) {
    log::caught(log::Level::warning, "saving the settings");
  }
}

Task<void> SettingsStore::written() {
  auto landed = writer_.landed(writer_.latest());
  co_await landed;
}

}  // namespace lw
