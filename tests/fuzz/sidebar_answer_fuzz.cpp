// The page's answer for the sidebar's session list: any text decodes or is refused without failing.
#include <cstdint>
#include <string>

#include "app/sidebar_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lw::decodeSessions(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
