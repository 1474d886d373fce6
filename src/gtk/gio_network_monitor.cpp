/*
 * Passes two signals of the process's default network monitor on to subscribed callbacks, calling
 * them directly inside the signal emission. The metered state is cached and told only when it
 * differs, while availability is passed on at each emission, even an unchanged one. Subscribing
 * alone calls nothing.
 */
#include "gio_network_monitor.h"

#include "guarded.h"

namespace lw::gtk {

GioNetworkMonitor::GioNetworkMonitor() : monitor_(g_network_monitor_get_default()) {
  if (!monitor_) return;
  handler_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(onNetworkChanged), this);
  // A portal's monitor learns the state after start-up, and tells it through this notify.
  meteredHandler_ = g_signal_connect(monitor_, "notify::network-metered", G_CALLBACK(onMeteredChanged), this);
  metered_ = g_network_monitor_get_network_metered(monitor_) != FALSE;
}

GioNetworkMonitor::~GioNetworkMonitor() {
  // The monitor can outlive this object and its handlers hold a raw `this`, so they must go first.
  // Without a monitor both ids are still 0.
  if (handler_) g_signal_handler_disconnect(monitor_, handler_);
  if (meteredHandler_) g_signal_handler_disconnect(monitor_, meteredHandler_);
}

bool GioNetworkMonitor::metered() const { return metered_; }

void GioNetworkMonitor::subscribeMetered(std::function<void(bool metered)> onChanged) {
  meteredSubscribers_.push_back(std::move(onChanged));
}

void GioNetworkMonitor::onMeteredChanged(GObject*, GParamSpec*, gpointer self) {
  auto* monitor = static_cast<GioNetworkMonitor*>(self);
  const bool metered = g_network_monitor_get_network_metered(monitor->monitor_) != FALSE;
  if (metered == monitor->metered_) return;
  // Stored before the subscribers run, so one that calls metered() reads the new value.
  monitor->metered_ = metered;
  for (const auto& subscriber : monitor->meteredSubscribers_) guarded([&] { subscriber(metered); });
}

void GioNetworkMonitor::subscribe(std::function<void(bool available)> onChanged) {
  subscribers_.push_back(std::move(onChanged));
}

void GioNetworkMonitor::onNetworkChanged(GNetworkMonitor*, gboolean available, gpointer self) {
  auto* monitor = static_cast<GioNetworkMonitor*>(self);
  for (const auto& subscriber : monitor->subscribers_) guarded([&] { subscriber(available != FALSE); });
}

}  // namespace lw::gtk
