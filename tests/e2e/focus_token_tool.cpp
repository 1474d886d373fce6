// A token the Wayland compositor honours, got the way a launcher or notification daemon gets one: this
// client shows a full-screen window, clicks it through the compositor's remote-desktop input (a headless
// compositor has no other input), and on that click asks for an activation token, which the compositor
// ties to the click. It writes the token as one line to TOKEN_FILE and keeps running: the token is good
// only while its window and the click's input device exist.
//
//   lw_focus_token TOKEN_FILE
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kMutter = "org.gnome.Mutter.RemoteDesktop";
constexpr int kLeftButton = 0x110;  // BTN_LEFT
constexpr guint kShiftKey = 42;     // KEY_LEFTSHIFT

struct State {
  std::string tokenFile;
  GDBusConnection* bus = nullptr;
  std::string session;
  bool started = false;
  bool written = false;
};

GVariant* call(State& state, const std::string& path, const char* interface, const char* method,
               GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(state.bus, kMutter, path.c_str(), interface, method, parameters, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "%s.%s: %s\n", interface, method, error->message);
    g_error_free(error);
    std::exit(1);
  }
  return reply;
}

void sessionCall(State& state, const char* method, GVariant* parameters) {
  g_variant_unref(call(state, state.session, "org.gnome.Mutter.RemoteDesktop.Session", method, parameters));
}

// Clicks until the window has heard a click (the compositor takes the new device in on its own turns).
gboolean click(gpointer data) {
  auto& state = *static_cast<State*>(data);
  if (state.written) return G_SOURCE_REMOVE;
  // A key gives the seat its keyboard, whose focus (this window) the token names; a small move makes
  // the pointer enter the full-screen window under it; then the click.
  sessionCall(state, "NotifyKeyboardKeycode", g_variant_new("(ub)", kShiftKey, TRUE));
  sessionCall(state, "NotifyKeyboardKeycode", g_variant_new("(ub)", kShiftKey, FALSE));
  sessionCall(state, "NotifyPointerMotionRelative", g_variant_new("(dd)", 5.0, 5.0));
  sessionCall(state, "NotifyPointerButton", g_variant_new("(ib)", kLeftButton, TRUE));
  sessionCall(state, "NotifyPointerButton", g_variant_new("(ib)", kLeftButton, FALSE));
  return G_SOURCE_CONTINUE;
}

gboolean startInput(gpointer data) {
  auto& state = *static_cast<State*>(data);
  GVariant* created =
      call(state, "/org/gnome/Mutter/RemoteDesktop", kMutter, "CreateSession", g_variant_new("()"));
  const gchar* path = nullptr;
  g_variant_get(created, "(&o)", &path);
  state.session = path;
  g_variant_unref(created);
  sessionCall(state, "Start", g_variant_new("()"));
  g_timeout_add(200, click, &state);
  return G_SOURCE_REMOVE;
}

gboolean onMapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto& state = *static_cast<State*>(data);
  // Once the window is on the screen (its first frames drawn), not as it maps.
  if (!state.started) g_timeout_add(300, startInput, &state);
  state.started = true;
  return FALSE;
}

gboolean onPressed(GtkWidget* widget, GdkEventButton*, gpointer data) {
  auto& state = *static_cast<State*>(data);
  if (state.written) return FALSE;
  // GTK asks the compositor for a token tied to this click, as it does to launch a program.
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gtk_widget_get_display(widget));
  GAppInfo* info = g_app_info_create_from_commandline(
      "true", "lapwarden-e2e", G_APP_INFO_CREATE_SUPPORTS_STARTUP_NOTIFICATION, nullptr);
  gchar* token = g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), info, nullptr);
  if (token && *token) {
    const std::string part = state.tokenFile + ".part";
    if (FILE* out = std::fopen(part.c_str(), "w")) {
      std::fprintf(out, "%s\n", token);
      std::fclose(out);
      std::rename(part.c_str(), state.tokenFile.c_str());
      state.written = true;
    }
  }
  g_free(token);
  g_object_unref(info);
  g_object_unref(context);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lw_focus_token TOKEN_FILE\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  State state;
  state.tokenFile = argv[1];
  state.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!state.bus) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Token peer");
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window, "map-event", G_CALLBACK(onMapped), &state);
  g_signal_connect(window, "button-press-event", G_CALLBACK(onPressed), &state);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
