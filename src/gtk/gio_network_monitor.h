#pragma once
// GIO's network monitor ("network-changed", "network-metered"), whichever backend the desktop offers.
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
  bool metered() const override;
  void subscribeMetered(std::function<void(bool metered)> onChanged) override;

 private:
  static void onNetworkChanged(GNetworkMonitor*, gboolean available, gpointer self);
  static void onMeteredChanged(GObject*, GParamSpec*, gpointer self);

  GNetworkMonitor* monitor_ = nullptr;  // the process's default monitor, not ours to free
  gulong handler_ = 0;
  gulong meteredHandler_ = 0;
  bool metered_ = false;  // as last told, so a notify that changes nothing tells no one
  std::vector<std::function<void(bool)>> subscribers_;
  std::vector<std::function<void(bool)>> meteredSubscribers_;
};

}  // namespace lw::gtk
