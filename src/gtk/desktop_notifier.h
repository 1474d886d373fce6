#pragma once
// Desktop notifications, spoken directly over org.freedesktop.Notifications on the app's bus.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/notifier.h"

namespace lw::gtk {

class DesktopNotifier final : public Notifier {
 public:
  // `onClick` runs on the main loop when the user clicks one of the app's notifications.
  DesktopNotifier(GApplication* app, std::function<void()> onClick);
  ~DesktopNotifier() override;
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Never blocks: the call to the server is asynchronous; `taken` hears whether it answered with an id.
  // The server numbers notifications itself, so `id` only names the request on this side. Under a
  // `replaceKey` the Notify carries as replaces_id the number the same server gave the last one under
  // that key, while it is shown; one posted while the one before is still on its way follows once its
  // number is known.
  void post(const std::string& id, const std::string& title, const std::string& body,
            const std::string& replaceKey, Taken taken) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lw::gtk
