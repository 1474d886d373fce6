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
  // With a `replaceKey`, the desktop shows only the newest notification posted under that key: each one
  // takes the place of the one before, if that is still shown. Without one, every notification stands.
  virtual void post(const std::string& id, const std::string& title, const std::string& body,
                    const std::string& replaceKey, Taken taken) = 0;
};

}  // namespace lw
