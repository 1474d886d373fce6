/*
 * Reads the application's windows from GTK's own list on every call and keeps no copy, so each
 * answer reflects the windows open at that moment. Activation and the wrappers given to the hub
 * share one visibility test, windowIsVisible.
 */
#include "gtk_app_shell.h"

#include "gobject_ref.h"
#include "window_activation.h"

namespace lw::gtk {

namespace {

class GtkAppWindow final : public AppWindow {
 public:
  // Holds its own reference, so the wrapper can still be asked about a window that has since been
  // destroyed.
  explicit GtkAppWindow(GtkWindow* window) : window_(GRef<GtkWindow>::retain(window)) {}

  std::string title() const override {
    const char* title = gtk_window_get_title(window_.get());
    return title ? title : "";
  }
  bool isVisible() const override { return windowIsVisible(window_.get()); }
  void makeKeyAndOrderFront() override { presentWindow(window_.get()); }

 private:
  GRef<GtkWindow> window_;
};

}  // namespace

bool windowIsVisible(GtkWindow* window) {
  GtkWidget* widget = GTK_WIDGET(window);
  if (!gtk_widget_get_visible(widget) || !gtk_widget_get_mapped(widget)) return false;
  // An iconified window can still count as mapped, so its state is asked separately; the surface
  // is null until the widget is realized.
  GdkWindow* surface = gtk_widget_get_window(widget);
  return surface && !(gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
}

// GTK lists the most recently focused window first, so the first visible match is enough. The list
// belongs to GTK and must not be freed.
void GtkAppShell::activate() {
  // X11 has no application-wide activation: bring forward the window the user used last, if one is shown.
  for (GList* item = gtk_application_get_windows(app_); item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (windowIsVisible(window)) {
      presentWindow(window);
      return;
    }
  }
}

bool GtkAppShell::isActive() const {
  for (GList* item = gtk_application_get_windows(app_); item; item = item->next)
    if (gtk_window_is_active(GTK_WINDOW(item->data))) return true;
  return false;
}

std::vector<std::shared_ptr<AppWindow>> GtkAppShell::windows() const {
  std::vector<std::shared_ptr<AppWindow>> result;
  for (GList* item = gtk_application_get_windows(app_); item; item = item->next)
    result.push_back(std::make_shared<GtkAppWindow>(GTK_WINDOW(item->data)));
  return result;
}

}  // namespace lw::gtk
