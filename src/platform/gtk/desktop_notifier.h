#pragma once
// PLACEHOLDER until the notification adapter lands.
#include <functional>

#include <gio/gio.h>

#include "platform/notifier.h"

namespace lw::gtk {

class DesktopNotifier final : public Notifier {
 public:
  // `onClick` runs on the main loop when the user clicks one of the app's notifications.
  DesktopNotifier(GApplication*, std::function<void()> onClick) : onClick_(std::move(onClick)) {}
  void post(const std::string&, const std::string&, const std::string&) override {}

 private:
  std::function<void()> onClick_;
};

}  // namespace lw::gtk
