/*
 * Carries an activation token from a launch to the window it should bring forward, so that the
 * window system can grant it focus. A starting process takes its token from the environment, and
 * GApplication's platform data brings it to the primary instance, where beforeEmit stores it with
 * a launch flag. The take functions return such a value and clear it, so each is used once.
 * PendingActivation makes a token current for a scope, and presentWindow applies it. The state is
 * in unlocked statics.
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

// Scopes nest: with "B" opened inside "A", presentWindow uses "B", and "A" again once the inner
// one ends. They must therefore end in reverse order of creation.
PendingActivation::PendingActivation(std::string token)
    : previous_(std::exchange(pendingToken(), std::move(token))) {}

PendingActivation::~PendingActivation() { pendingToken() = std::move(previous_); }

namespace {

std::string& ownToken() {
  static std::string token;
  return token;
}

std::string& receivedToken() {
  static std::string token;
  return token;
}

// Names this program's own hand-over in the platform data, apart from activations others send over D-Bus.
constexpr const char* kLaunchKey = "lapwarden-launch";

bool& receivedLaunch() {
  static bool launch = false;
  return launch;
}

struct LwApplication {
  GtkApplication parent;
};
struct LwApplicationClass {
  GtkApplicationClass parent;
};

G_DEFINE_TYPE(LwApplication, lw_application, GTK_TYPE_APPLICATION)

void addPlatformData(GApplication* application, GVariantBuilder* builder) {
  // The parent class goes first so that GTK's own platform data is still sent.
  G_APPLICATION_CLASS(lw_application_parent_class)->add_platform_data(application, builder);
  g_variant_builder_add(builder, "{sv}", kLaunchKey, g_variant_new_boolean(TRUE));
  if (!ownToken().empty())
    g_variant_builder_add(builder, "{sv}", "activation-token", g_variant_new_string(ownToken().c_str()));
}

// Runs in the primary instance before the activation reaches its handlers, so they can already
// take what is stored here. Without a token an earlier untaken one stays, while the launch flag is
// overwritten each time.
void beforeEmit(GApplication* application, GVariant* platformData) {
  G_APPLICATION_CLASS(lw_application_parent_class)->before_emit(application, platformData);
  const char* token = nullptr;
  if (g_variant_lookup(platformData, "activation-token", "&s", &token) && token && *token)
    receivedToken() = token;
  gboolean launch = FALSE;
  receivedLaunch() = g_variant_lookup(platformData, kLaunchKey, "b", &launch) && launch;
}

void lw_application_class_init(LwApplicationClass* klass) {
  auto* application = G_APPLICATION_CLASS(klass);
  application->add_platform_data = addPlatformData;
  application->before_emit = beforeEmit;
}

void lw_application_init(LwApplication*) {}

}  // namespace

void adoptLaunchActivationToken() {
  if (const char* token = g_getenv("XDG_ACTIVATION_TOKEN")) ownToken() = token;
  // Removed so that child processes do not inherit a token meant for this launch.
  g_unsetenv("XDG_ACTIVATION_TOKEN");
}

GtkApplication* newApplication(const char* id, GApplicationFlags flags) {
  return GTK_APPLICATION(
      g_object_new(lw_application_get_type(), "application-id", id, "flags", flags, nullptr));
}

bool takeLaunch() { return std::exchange(receivedLaunch(), false); }

std::string takeOwnActivationToken() { return std::exchange(ownToken(), std::string()); }

// Prefers the token received with an activation and falls back to the X11 startup id. Either one
// is cleared when taken, so a repeated call returns an empty string.
std::string takeLaunchStartupId() {
  std::string id = std::exchange(receivedToken(), std::string());
  if (!id.empty()) return id;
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
    // GTK only stores the id for a window that is not realized yet, hence the realize call before
    // it.
    gtk_window_set_startup_id(window, token.c_str());
  }
  gtk_window_present_with_time(window, gtk_get_current_event_time());
}

}  // namespace lw::gtk
