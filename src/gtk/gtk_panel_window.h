#pragma once
// Panel windows: GtkApplicationWindows holding one web view each. Under X11 they are placed in root
// coordinates and measured where the window manager put them; under Wayland, where a client neither places
// its windows nor learns where they are, only their size is applied and measured.
#include <gtk/gtk.h>

#include "platform/panel_window.h"

namespace lw::gtk {

class GtkPanelWindows final : public PanelWindows {
 public:
  explicit GtkPanelWindows(GtkApplication* app) : app_(app) {}
  std::unique_ptr<PanelWindow> create(WebView& view, const std::string& title, const ScreenRect& contentArea,
                                      bool fullscreen) override;
  std::vector<Monitor> monitors() const override;

 private:
  GtkApplication* app_;
};

}  // namespace lw::gtk
