// The lapwarden program.
#include <glib.h>

#include <cstdio>
#include <string>

#include "app.h"
#include "glib_log.h"
#include "window_activation.h"

namespace {

// Without a session bus address GLib would autolaunch a bus (and its helpers) that outlives the app.
// A desktop session always provides one; when it does not, run without one instead.
void keepFromAutolaunchingABus() {
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime) {
    g_autofree char* socket = g_build_filename(runtime, "bus", nullptr);
    if (g_file_test(socket, G_FILE_TEST_EXISTS)) return;
  }
  g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
}

}  // namespace

int main(int argc, char** argv) {
  lw::gtk::routeLogToGLib();
  keepFromAutolaunchingABus();
  // Before GTK first reads the environment, which it does as the application object is made.
  lw::gtk::adoptLaunchActivationToken();
  // The hub outlives main's frame (it is the process's one instance), and it points at the app's adapters;
  // so the app is never torn down before exit.
  auto* app = new lw::gtk::App();
  const int status = app->run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
