#pragma once
// The main window: "Lapwarden", showing the hub's main web view. Closing it only hides it, so the page,
// its history and its scroll position are there again when it is reopened.
#include <gtk/gtk.h>

#include "gobject_ref.h"

namespace lw {
class MacHub;
}

namespace lw::gtk {

class MainWindow {
 public:
  // Installs itself as the hub's openMainWindow.
  MainWindow(GtkApplication* app, MacHub& hub);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Builds the window on first use, then shows it and brings it forward.
  void present();
  GtkWindow* window() const { return window_.get(); }

 private:
  void build();

  GtkApplication* app_;
  MacHub& hub_;
  GRef<GtkWindow> window_;
};

}  // namespace lw::gtk
