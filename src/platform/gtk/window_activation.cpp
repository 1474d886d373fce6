/*
 * Carries proof of the user's request to GTK when a window is raised. A PendingActivation sets one
 * process-wide token, which presentWindow reads and which nested scopes restore in reverse order;
 * the launch functions move a token between the environment, GTK's display and the caller.
 */
#include "window_activation.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <utility>

namespace lw::gtk {

namespace {

std::string& pendingToken() {
  static std::string token;
  return token;
}

}  // namespace

PendingActivation::PendingActivation(std::string token)
    : previous_(std::exchange(pendingToken(), std::move(token))) {}

PendingActivation::~PendingActivation() { pendingToken() = std::move(previous_); }

void adoptLaunchActivationToken() {
  const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
  // An id the launcher already set is kept, and an empty token counts as none.
  if (token && *token && !g_getenv("DESKTOP_STARTUP_ID")) g_setenv("DESKTOP_STARTUP_ID", token, TRUE);
  g_unsetenv("XDG_ACTIVATION_TOKEN");
}

std::string takeLaunchStartupId() {
  std::string id;
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) {
    if (const gchar* startup = gdk_x11_display_get_startup_notification_id(display)) id = startup;
    if (!id.empty()) gdk_x11_display_set_startup_notification_id(display, nullptr);
  }
#endif
  return id;
}

void presentWindow(GtkWindow* window) {
  const std::string& token = pendingToken();
  if (!token.empty()) {
    // Shows the window if needed, then hands the token to the window system (and presents with the
    // time a startup id carries).
    gtk_widget_realize(GTK_WIDGET(window));
    gtk_window_set_startup_id(window, token.c_str());
  }
  // Outside an event the time is GDK_CURRENT_TIME, which is 0.
  gtk_window_present_with_time(window, gtk_get_current_event_time());
}

}  // namespace lw::gtk
