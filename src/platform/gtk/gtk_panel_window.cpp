#include "gtk_panel_window.h"

#include <algorithm>
#include <optional>
#include <string>

#include "gobject_ref.h"
#include "webkit_web_view.h"

namespace lw::gtk {

namespace {

ScreenRect rectOf(const GdkRectangle& r) { return {r.x, r.y, r.width, r.height}; }

class GtkPanelWindow final : public PanelWindow {
 public:
  GtkPanelWindow(GtkApplication* app, GtkWidget* content, const std::string& title, const ScreenRect& area,
                 bool fullscreen)
      : window_(GRef<GtkWindow>::retain(GTK_WINDOW(gtk_application_window_new(app)))),
        content_(GRef<GtkWidget>::retain(content)),
        wanted_(area) {
    GtkWindow* window = window_.get();
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_default_size(window, std::max(1, area.width), std::max(1, area.height));
    gtk_window_move(window, area.x, area.y);
    if (content && !gtk_widget_get_parent(content)) {
      gtk_container_add(GTK_CONTAINER(window), content);
      gtk_widget_show(content);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window, "map-event", G_CALLBACK(onMapped), this);
    if (fullscreen) gtk_window_fullscreen(window);
    gtk_window_present(window);
  }

  ~GtkPanelWindow() override {
    GtkWindow* window = window_.get();
    g_signal_handlers_disconnect_by_data(window, this);
    // The view belongs to its web host: take it out rather than destroy it with the window.
    if (content_ && gtk_widget_get_parent(content_.get()) == GTK_WIDGET(window))
      gtk_container_remove(GTK_CONTAINER(window), content_.get());
    gtk_widget_destroy(GTK_WIDGET(window));
  }

  ScreenRect frame() const override {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_.get()));
    if (surface && gtk_widget_get_mapped(GTK_WIDGET(window_.get()))) {
      GdkRectangle outer;
      gdk_window_get_frame_extents(surface, &outer);
      return rectOf(outer);
    }
    // Not placed yet: what was asked for.
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window_.get(), &x, &y);
    gtk_window_get_size(window_.get(), &width, &height);
    return {x, y, width, height};
  }

  bool isFullscreen() const override {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_.get()));
    return surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN);
  }

  void setFrame(const ScreenRect& outer) override {
    // The window system sizes the content; the frame adds the decorations around it.
    const Insets insets = decorations();
    wanted_.reset();
    gtk_window_move(window_.get(), outer.x, outer.y);
    gtk_window_resize(window_.get(), std::max(1, outer.width - insets.left - insets.right),
                      std::max(1, outer.height - insets.top - insets.bottom));
  }

  void present() override { gtk_window_present(window_.get()); }

 private:
  struct Insets {
    int left = 0, top = 0, right = 0, bottom = 0;
  };

  // The decorations around the content, once the window manager has framed the window.
  Insets decorations() const {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_.get()));
    if (!surface || !gtk_widget_get_mapped(GTK_WIDGET(window_.get()))) return {};
    GdkRectangle outer;
    gdk_window_get_frame_extents(surface, &outer);
    int x = 0, y = 0;
    gdk_window_get_origin(surface, &x, &y);
    const int width = gdk_window_get_width(surface), height = gdk_window_get_height(surface);
    Insets insets{x - outer.x, y - outer.y, outer.x + outer.width - (x + width),
                  outer.y + outer.height - (y + height)};
    if (insets.left < 0 || insets.top < 0 || insets.right < 0 || insets.bottom < 0) return {};
    return insets;
  }

  static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer self) {
    // Hidden, not destroyed: the owner lets the window go when it hears of the close.
    gtk_widget_hide(widget);
    auto* panel = static_cast<GtkPanelWindow*>(self);
    if (panel->onClose) {
      try {
        panel->onClose();
      } catch (...) {
        // The window stays hidden; nothing else to do.
      }
    }
    return TRUE;
  }

  // A move places the frame, but a new window was asked for by its content area: once the window manager
  // has framed it, shift it by the decorations so the content is where it was asked to be.
  static gboolean onMapped(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* panel = static_cast<GtkPanelWindow*>(self);
    if (!panel->wanted_) return FALSE;
    const ScreenRect wanted = *panel->wanted_;
    panel->wanted_.reset();
    GdkWindow* surface = gtk_widget_get_window(widget);
    if (!surface || panel->isFullscreen()) return FALSE;
    GdkRectangle outer;
    gdk_window_get_frame_extents(surface, &outer);
    int x = 0, y = 0;
    gdk_window_get_origin(surface, &x, &y);
    if (x != wanted.x || y != wanted.y)
      gtk_window_move(GTK_WINDOW(widget), outer.x + (wanted.x - x), outer.y + (wanted.y - y));
    return FALSE;
  }

  GRef<GtkWindow> window_;
  GRef<GtkWidget> content_;
  std::optional<ScreenRect> wanted_;
};

}  // namespace

std::unique_ptr<PanelWindow> GtkPanelWindows::create(WebView& view, const std::string& title,
                                                     const ScreenRect& contentArea, bool fullscreen) {
  auto* web = dynamic_cast<WebKitViewAdapter*>(&view);
  return std::make_unique<GtkPanelWindow>(app_, web ? web->widget() : nullptr, title, contentArea,
                                          fullscreen);
}

std::vector<Monitor> GtkPanelWindows::monitors() const {
  std::vector<Monitor> result;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return result;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle geometry, workarea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    result.push_back({rectOf(geometry), rectOf(workarea), monitor == primary});
  }
  return result;
}

}  // namespace lw::gtk
