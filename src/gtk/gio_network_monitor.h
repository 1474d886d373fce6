#pragma once
// GIO's network monitor ("network-changed"), whichever backend the desktop offers.
#include <gio/gio.h>

#include <functional>
#include <vector>

#include "platform/network_monitor.h"

namespace lw::gtk {

class GioNetworkMonitor final : public NetworkMonitor {
 public:
  GioNetworkMonitor();
  ~GioNetworkMonitor() override;
  GioNetworkMonitor(const GioNetworkMonitor&) = delete;
  GioNetworkMonitor& operator=(const GioNetworkMonitor&) = delete;

  void subscribe(std::function<void(bool available)> onChanged) override;

 private:
  static void onNetworkChanged(GNetworkMonitor*, gboolean available, gpointer self);

  GNetworkMonitor* monitor_ = nullptr;  // the process's default monitor, not ours to free
  gulong handler_ = 0;
  std::vector<std::function<void(bool)>> subscribers_;
};

}  // namespace lw::gtk
