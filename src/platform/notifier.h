#pragma once
#include <string>

namespace lw {

// Desktop notifications; shown at once, outcome not checked. A click calls the hub's showMain.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // With a `replaceKey`, the desktop shows only the newest notification posted under that key: each one
  // takes the place of the one before, if that is still shown. Without one, every notification stands.
  virtual void post(const std::string& id, const std::string& title, const std::string& body,
                    const std::string& replaceKey = {}) = 0;
};

}  // namespace lw
