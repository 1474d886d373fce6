#include "gtk_panel_window.h"

#include <algorithm>
#include <optional>
#include <string>

#include "gobject_ref.h"
#include "support/log.h"
#include "webkit_web_view.h"

namespace lw::gtk {

namespace {

ScreenRect rectOf(const GdkRectangle& r) { return {r.x, r.y, r.width, r.height}; }

// By type name: X11's and Wayland's GDK headers bring macros that clash with common names.
bool onWaylandDisplay(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  const GType wayland = g_type_from_name("GdkWaylandDisplay");
  return display && wayland && g_type_is_a(G_OBJECT_TYPE(display), wayland);
}

class GtkPanelWindow final : public PanelWindow {
 public:
  GtkPanelWindow(GtkApplication* app, GtkWidget* content, const std::string& title, const ScreenRect& area,
                 bool fullscreen)
      : window_(GRef<GtkWindow>::retain(GTK_WINDOW(gtk_application_window_new(app)))),
        content_(GRef<GtkWidget>::retain(content)) {
    GtkWindow* window = window_.get();
    wayland_ = onWaylandDisplay(GTK_WIDGET(window));
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_resizable(window, TRUE);
    if (wayland_) {
      // GTK draws the decorations here: a title bar of our own has a height to measure, and its close
      // button is what the user (and assistive technology) presses.
      titlebar_ = gtk_header_bar_new();
      gtk_header_bar_set_title(GTK_HEADER_BAR(titlebar_), title.c_str());
      gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(titlebar_), TRUE);
      gtk_widget_show(titlebar_);
      gtk_window_set_titlebar(window, titlebar_);
    }
    gtk_window_set_default_size(window, std::max(1, area.width), std::max(1, area.height));
    if (content && !gtk_widget_get_parent(content)) {
      gtk_container_add(GTK_CONTAINER(window), content);
      gtk_widget_show(content);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window, "map-event", G_CALLBACK(onMapped), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(onPlaced), this);
    if (content) g_signal_connect(content, "size-allocate", G_CALLBACK(onAllocated), this);
    aim({area, Target::content});
    if (fullscreen) gtk_window_fullscreen(window);
    gtk_window_present(window);
  }

  ~GtkPanelWindow() override {
    if (settle_) g_source_remove(settle_);
    GtkWindow* window = window_.get();
    g_signal_handlers_disconnect_by_data(window, this);
    if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
    // The view belongs to its web host: take it out rather than destroy it with the window.
    if (content_ && gtk_widget_get_parent(content_.get()) == GTK_WIDGET(window))
      gtk_container_remove(GTK_CONTAINER(window), content_.get());
    gtk_widget_destroy(GTK_WIDGET(window));
  }

  ScreenRect frame() const override {
    if (const auto placed = measure()) return placed->outer;
    // Not placed yet: what was asked for.
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window_.get(), &x, &y);
    gtk_window_get_size(window_.get(), &width, &height);
    if (wayland_) return {corner_.x, corner_.y - height, width, height};
    return {x, y, width, height};
  }

  bool isFullscreen() const override {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_.get()));
    return surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN);
  }

  void setFrame(const ScreenRect& outer) override { aim({outer, Target::outer}); }

  void present() override { gtk_window_present(window_.get()); }

 private:
  // Where the window is to be: its outer frame, or (for a new window) its content area.
  struct Target {
    enum Kind { outer, content };
    ScreenRect rect;
    Kind kind;
  };
  struct Placement {
    ScreenRect outer;
    ScreenRect content;
  };

  // The window's frame and content as the window system has them; nothing until it is shown. Under
  // Wayland the sizes are the widgets' own (the shadows GTK draws around them are not the frame) and the
  // position is the lower-left corner last asked for.
  std::optional<Placement> measure() const {
    GtkWidget* widget = GTK_WIDGET(window_.get());
    GdkWindow* surface = gtk_widget_get_window(widget);
    if (!surface || !gtk_widget_get_mapped(widget)) return std::nullopt;
    Placement placed;
    if (wayland_) {
      if (!content_ || !gtk_widget_get_mapped(content_.get())) return std::nullopt;
      GtkAllocation content;
      gtk_widget_get_allocation(content_.get(), &content);
      int bar = 0;
      if (titlebar_ && gtk_widget_get_visible(titlebar_) && !isFullscreen()) {
        GtkAllocation title;
        gtk_widget_get_allocation(titlebar_, &title);
        bar = std::max(0, title.height);
      }
      placed.content = {corner_.x, corner_.y - content.height, content.width, content.height};
      placed.outer = {corner_.x, corner_.y - content.height - bar, content.width, content.height + bar};
      return placed;
    }
    GdkRectangle outer;
    gdk_window_get_frame_extents(surface, &outer);
    placed.outer = rectOf(outer);
    gdk_window_get_origin(surface, &placed.content.x, &placed.content.y);
    placed.content.width = gdk_window_get_width(surface);
    placed.content.height = gdk_window_get_height(surface);
    return placed;
  }

  // Asks the window system for the target. An X11 window manager may read a move as the frame's or the
  // content's position and adds decorations of its own size; GTK's own decorations on Wayland come with
  // shadows that the size given to the window includes. So what was done is measured afterwards and
  // corrected by the difference.
  void aim(const Target& target) {
    target_ = target;
    corrections_ = 0;
    // The page's coordinates name a rectangle's lower-left corner; a title bar above the content leaves it
    // where it is.
    corner_ = {target.rect.x, target.rect.y + target.rect.height};
    const auto placed = measure();
    int x = target.rect.x, y = target.rect.y, width = target.rect.width, height = target.rect.height;
    if (placed && target.kind == Target::outer) {
      // The content is what the window system sizes: take the current decorations off.
      width -= placed->outer.width - placed->content.width;
      height -= placed->outer.height - placed->content.height;
    }
    request(x, y, width, height);
  }

  void request(int x, int y, int width, int height) {
    requested_ = {x, y, std::max(1, width), std::max(1, height)};
    if (!wayland_) gtk_window_move(window_.get(), requested_.x, requested_.y);
    gtk_window_resize(window_.get(), requested_.width, requested_.height);
  }

  void correct() {
    if (!target_ || isFullscreen()) return;
    const auto placed = measure();
    if (!placed) return;
    ScreenRect now = target_->kind == Target::outer ? placed->outer : placed->content;
    const ScreenRect& want = target_->rect;
    if (wayland_) {
      // Only the size is ours to apply; and the size GTK was given is what it has now, shadows and all.
      now.x = want.x;
      now.y = want.y;
      gtk_window_get_size(window_.get(), &requested_.width, &requested_.height);
    }
    if (now == want) {
      // A window just mapped may still be framed and moved by the window manager: look once more when
      // that has had its time.
      const gint64 sinceMap = g_get_monotonic_time() - mappedAt_;
      if (mappedAt_ != 0 && sinceMap >= kFramingUs) {
        target_.reset();
      } else {
        const gint64 left = mappedAt_ != 0 ? kFramingUs - sinceMap : kFramingUs;
        settle_ = g_timeout_add(static_cast<guint>(left / 1000) + 1, onSettled, this);
      }
      return;
    }
    if (corrections_ >= kMaximumCorrections) {
      target_.reset();
      return;
    }
    ++corrections_;
    request(requested_.x + (want.x - now.x), requested_.y + (want.y - now.y),
            requested_.width + (want.width - now.width), requested_.height + (want.height - now.height));
  }

  void settleSoon() {
    if (!target_) return;
    if (settle_) g_source_remove(settle_);
    settle_ = g_timeout_add(kSettleMs, onSettled, this);
  }

  // The window system answers one request with several events: measure once they have stopped coming.
  static gboolean onPlaced(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkPanelWindow*>(self)->settleSoon();
    return FALSE;
  }

  static gboolean onMapped(GtkWidget*, GdkEvent*, gpointer self) {
    auto* panel = static_cast<GtkPanelWindow*>(self);
    panel->mappedAt_ = g_get_monotonic_time();
    panel->settleSoon();
    return FALSE;
  }

  static void onAllocated(GtkWidget*, GdkRectangle*, gpointer self) {
    auto* panel = static_cast<GtkPanelWindow*>(self);
    if (panel->wayland_) panel->settleSoon();
  }

  static gboolean onSettled(gpointer self) {
    auto* panel = static_cast<GtkPanelWindow*>(self);
    panel->settle_ = 0;
    panel->correct();
    return G_SOURCE_REMOVE;
  }

  static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer self) {
    // Hidden, not destroyed: the owner lets the window go when it hears of the close.
    gtk_widget_hide(widget);
    auto* panel = static_cast<GtkPanelWindow*>(self);
    panel->target_.reset();
    if (panel->onClose) {
      try {
        panel->onClose();
      } catch (...) {
        // The window stays hidden; nothing else to do.
        log::caught(log::Level::warning, "closing a panel");
      }
    }
    return TRUE;
  }

  // A window manager that keeps moving the window elsewhere has the last word after these.
  static constexpr int kMaximumCorrections = 3;
  static constexpr guint kSettleMs = 60;
  // How long after the window is mapped a right placement is checked again.
  static constexpr gint64 kFramingUs = 400 * 1000;

  struct Corner {
    int x = 0, y = 0;
  };

  GRef<GtkWindow> window_;
  GRef<GtkWidget> content_;
  GtkWidget* titlebar_ = nullptr;  // owned by the window
  bool wayland_ = false;
  std::optional<Target> target_;
  ScreenRect requested_;
  Corner corner_;  // lower-left corner last asked for, in the window system's coordinates
  gint64 mappedAt_ = 0;
  int corrections_ = 0;
  guint settle_ = 0;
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
