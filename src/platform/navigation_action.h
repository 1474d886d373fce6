#pragma once
// A navigation the web view is about to make, as the engine describes it.
#include <optional>
#include <string>

namespace lw {

struct NavigationAction {
  std::optional<std::string> url;  // absent when the request has none
  bool linkActivated = false;      // the user followed a link
  bool hasTargetFrame = true;      // false when the navigation would open a new window
};

}  // namespace lw
