#pragma once
#include <string>

namespace lw {

// Desktop notifications; shown at once, outcome not checked. A click calls the hub's showMain.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void post(const std::string& id, const std::string& title, const std::string& body) = 0;
};

}  // namespace lw
