#pragma once
// The main window: "Lapwarden", a sidebar beside the hub's main web view, and a header bar with Back,
// Reload and Import and, at its end, the primary menu (the tray's items, the shortcuts and About), so
// the window alone reaches everything where no tray shows the app. Closing it only hides it, so the
// page, its history and its scroll position are there again when it is reopened; a window destroyed
// from outside gives its web view back and is built afresh by the next present().
//
// The sidebar is also reachable as app actions: "select-sidebar" (a row's tag) selects that row exactly
// as a click does, and its state is the selected tag ("" for none); the disabled action "sidebar-rows"
// has as its state what the sidebar shows, as (section, title, detail, tag) per row. Section headers
// are rows of their own that cannot be selected, so screen readers hear them.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main_window_model.h"
#include "app/menu_model.h"
#include "app/sidebar_data.h"
#include "app/status_line.h"
#include "gobject_ref.h"
#include "support/lifetime.h"

namespace lw {
class MacHub;
}

namespace lw::gtk {

class MainWindow {
 public:
  // Installs itself as the hub's openMainWindow, and the app actions "shortcuts" and "about".
  MainWindow(GtkApplication* app, MacHub& hub, StatusLineSource status);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Builds the window on first use, then shows it and brings it forward.
  void present();
  GtkWindow* window() const { return window_.get(); }

  // Selects the row with this tag as a click on it would; no row with it, nothing.
  void selectRow(const std::string& tag);

  // Runs each time the user closes the window (it is then hidden, the app keeps running).
  std::function<void()> onClosedByUser;

 private:
  void build();
  GtkWidget* buildHeaderBar();
  void fillSidebar();
  void removeRowsFrom(int index);
  void updateStatusRow();
  void publishRows();
  void refreshMenu();
  void showShortcuts();
  void showAbout();
  void forgetWindow();
  static void onRowSelected(GtkListBox*, GtkListBoxRow* row, gpointer self);
  static void onSelectAction(GSimpleAction*, GVariant* parameter, gpointer self);
  static void onShortcutsAction(GSimpleAction*, GVariant*, gpointer self);
  static void onAboutAction(GSimpleAction*, GVariant*, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);

  GtkApplication* app_;
  MacHub& hub_;
  StatusLineSource status_;
  SidebarData garage_;
  SidebarSelection selection_;
  GRef<GtkWindow> window_;
  GtkListBox* list_ = nullptr;       // owned by window_
  GtkLabel* statusLabel_ = nullptr;  // the "uploads" row's title
  GtkListBoxRow* statusRow_ = nullptr;
  GtkWidget* menuButton_ = nullptr;  // owned by window_
  GtkWidget* shortcuts_ = nullptr;   // the shortcuts window while it exists
  GtkWidget* about_ = nullptr;       // the About dialog while it exists
  GRef<GtkGesture> backButton_;      // the mouse's back button, anywhere in the window
  GRef<GMenu> menu_;                 // the primary menu, one section per part
  std::vector<MenuItem> menuShown_;
  bool filling_ = false;
  GSimpleAction* selectAction_ = nullptr;  // owned by the application
  GSimpleAction* rowsAction_ = nullptr;
  std::vector<GSimpleAction*> ownActions_;  // "shortcuts", "about"
  Lifetime life_;
};

}  // namespace lw::gtk
