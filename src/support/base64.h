#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace lw {

// Standard alphabet, "=" padding, no line breaks.
std::string base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(const Bytes& bytes) { return base64Encode(bytes.data(), bytes.size()); }
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace lw
