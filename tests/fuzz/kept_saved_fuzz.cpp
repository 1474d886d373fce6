// The kept-videos state file as found on disk: any bytes decode or are refused without failing, and what
// decodes encodes to a text that decodes to the same again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kept/kept_library.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto saved = lw::decodeSaved(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!saved) return 0;
  const std::string text = lw::encodeSaved(*saved);
  const auto again = lw::decodeSaved(text);
  if (!again || lw::encodeSaved(*again) != text) std::abort();
  return 0;
}
