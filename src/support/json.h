#pragma once
// The JSON and byte types the core passes around, and the one way JSON text is written for the page.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lw {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Compact JSON text of `value` for the page (replies and events alike). Strings may hold any bytes
// (file names on Linux are bytes); what is not UTF-8 becomes U+FFFD here, so a name can never make
// a message unsendable. What the app keeps (file registry, settings) stays the real bytes.
inline std::string pageJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace lw
