#pragma once
#include <string>

namespace lw {

// Holds off the computer's suspend while the app's work runs. Without a session manager to ask, both
// calls do nothing.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // Holds off suspend, saying why; a call while held replaces the reason.
  virtual void inhibit(const std::string& reason) = 0;
  // Lets the computer sleep again; nothing when not held.
  virtual void release() = 0;
};

}  // namespace lw
