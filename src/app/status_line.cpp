#include "app/status_line.h"

#include "hub/mac_hub.h"

namespace lw {

StatusLineSource keptStatusLine(MacHub&) {
  // The library starts empty and nothing fills it yet: its line is the empty library's.
  return StatusLineSource{[] { return std::string("No videos waiting to upload"); },
                          [](std::function<void()>) {}};
}

}  // namespace lw
