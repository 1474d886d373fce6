#pragma once
#include <cstdint>
#include <optional>

namespace lw {

// What the app's launcher icon (the dock, the task manager) shows beside it; absent parts are hidden.
struct LauncherBadge {
  std::optional<double> progress;     // 0 to 1
  std::optional<std::int64_t> count;  // a number drawn on the icon

  bool empty() const { return !progress && !count; }
  bool operator==(const LauncherBadge&) const = default;
};

class LauncherEntry {
 public:
  virtual ~LauncherEntry() = default;
  // Shows this badge instead of the last one. Without a dock listening, nothing is drawn.
  virtual void update(const LauncherBadge& badge) = 0;
};

}  // namespace lw
