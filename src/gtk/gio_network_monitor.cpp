#include "gio_network_monitor.h"

#include "guarded.h"

namespace lw::gtk {

GioNetworkMonitor::GioNetworkMonitor() : monitor_(g_network_monitor_get_default()) {
  if (monitor_) handler_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(onNetworkChanged), this);
}

GioNetworkMonitor::~GioNetworkMonitor() {
  if (handler_) g_signal_handler_disconnect(monitor_, handler_);
}

void GioNetworkMonitor::subscribe(std::function<void(bool available)> onChanged) {
  subscribers_.push_back(std::move(onChanged));
}

void GioNetworkMonitor::onNetworkChanged(GNetworkMonitor*, gboolean available, gpointer self) {
  auto* monitor = static_cast<GioNetworkMonitor*>(self);
  for (const auto& subscriber : monitor->subscribers_) guarded([&] { subscriber(available != FALSE); });
}

}  // namespace lw::gtk
