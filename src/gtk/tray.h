#pragma once
// The tray icon (StatusNotifierItem through Ayatana AppIndicator) and its menu. Every item activates the
// app action of its name, so the menu and the window commands are one set of actions.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/menu_model.h"
#include "app/status_line.h"
#include "gobject_ref.h"
#include "support/lifetime.h"

namespace lw {
class MacHub;
}

namespace lw::gtk {

// The stateful actions "watch", "open-at-login" and "upload-on-metered" (following the hub's flags
// whenever they change) and "open-uploads". Call once, before the tray is made.
void installTrayActions(GtkApplication* app, MacHub& hub);

// Whether a desktop tray shows the tray icon: a StatusNotifierWatcher on the session bus that reports a
// host. Followed from start-up, so the answer is at hand when a window closes.
class TrayHostWatch {
 public:
  TrayHostWatch();
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  // Calls `then` with the answer: at once when it is known, else as soon as the watcher has answered.
  void whenKnown(std::function<void(bool shown)> then);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Tray {
 public:
  Tray(GtkApplication* app, MacHub& hub, StatusLineSource status);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Brings the menu in line with the hub: labels, check marks and the pending-import item.
  void refresh();
  TrayHostWatch& hostWatch() { return hostWatch_; }

 private:
  // With `force`, check marks are set again even when the model has not changed.
  void sync(bool force);
  void rebuild(const std::vector<MenuItem>& items);
  static void onItemActivated(GtkMenuItem* item, gpointer self);

  GtkApplication* app_;
  MacHub& hub_;
  StatusLineSource status_;
  GRef<GtkMenu> menu_;
  GRef<GtkAccelGroup> accels_;
  GRef<AppIndicator> indicator_;
  TrayHostWatch hostWatch_;
  std::vector<MenuItem> shown_;
  std::vector<GtkWidget*> widgets_;  // owned by menu_
  Lifetime life_;
};

}  // namespace lw::gtk
