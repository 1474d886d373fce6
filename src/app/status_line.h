#pragma once
// The upload status line of the kept library, and word of its changes, as the menu and sidebar read it.
#include <functional>
#include <string>

namespace lw {

class MacHub;

struct StatusLineSource {
  std::function<std::string()> read;
  // Calls `changed` after every change of the library (its text may or may not differ).
  std::function<void(std::function<void()> changed)> observe;
};

// The hub's kept library as a status line source.
StatusLineSource keptStatusLine(MacHub& hub);

}  // namespace lw
