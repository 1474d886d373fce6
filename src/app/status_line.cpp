/*
 * Wraps the kept library in two callbacks that hold it by reference, so it must outlive them.
 */
#include "app/status_line.h"

#include "hub/mac_hub.h"

namespace lw {

StatusLineSource keptStatusLine(MacHub& hub) {
  KeptLibrary& kept = hub.kept;
  return StatusLineSource{[&kept] { return kept.statusLine(); },
                          [&kept](std::function<void()> changed) { kept.observe(std::move(changed)); }};
}

}  // namespace lw
