#pragma once
#include <functional>

namespace lw {

// The computer's network connectivity, as the desktop reports it. Without a monitor no change is ever
// reported.
class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  // Called on the main loop each time the network configuration changes, with whether a network is
  // available now.
  virtual void subscribe(std::function<void(bool available)> onChanged) = 0;
};

}  // namespace lw
