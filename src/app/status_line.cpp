#include "app/status_line.h"

#include "hub/mac_hub.h"

namespace lw {

StatusLineSource keptStatusLine(MacHub& hub) {
  // The library lives as long as the hub, which outlives every view.
  return StatusLineSource{[&hub] { return hub.kept.statusLine(); },
                          [&hub](std::function<void()> changed) { hub.kept.observe(std::move(changed)); }};
}

}  // namespace lw
