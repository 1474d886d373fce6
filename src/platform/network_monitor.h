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
  // Whether the desktop reports the network as metered now (a phone's hotspot, mobile data).
  virtual bool metered() const = 0;
  // Called on the main loop each time that changes, with the new value.
  virtual void subscribeMetered(std::function<void(bool metered)> onChanged) = 0;
};

}  // namespace lw
