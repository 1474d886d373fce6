#pragma once
#include <functional>
#include <string>

namespace lw {

// Desktop notifications; shown at once. A click calls the hub's showMain.
class Notifier {
 public:
  // Runs once, on the main loop, with whether a notification server took the notification (it answered
  // with its number for it); false when none is there or it refused.
  using Taken = std::function<void(bool taken)>;

  virtual ~Notifier() = default;
  virtual void post(const std::string& id, const std::string& title, const std::string& body,
                    Taken taken) = 0;
};

}  // namespace lw
