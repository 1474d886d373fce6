// A dock for tests: listens for com.canonical.Unity.LauncherEntry Update signals on the session bus and
// records each as a JSON line ({"app_uri", "properties", "path", "sender"}). It owns
// app.lapwarden.Test.LauncherPeer only to say that it is listening: its match rule is in place before
// the name is.
//
//   launcher_entry_peer RECORD_FILE
#include <string>

#include "peer_support.h"

namespace {

constexpr const char* kXml = R"(<node><interface name="app.lapwarden.Test.LauncherPeer"/></node>)";

void onUpdate(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
              GVariant* parameters, gpointer data) {
  const auto& recordFile = *static_cast<std::string*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) {
    peer::appendRecord(recordFile,
                       {{"malformed", g_variant_get_type_string(parameters)}, {"sender", sender}});
    return;
  }
  const gchar* uri = nullptr;
  GVariant* properties = nullptr;
  g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
  peer::appendRecord(
      recordFile,
      {{"app_uri", uri}, {"properties", peer::toJson(properties)}, {"path", path}, {"sender", sender}});
  g_variant_unref(properties);
}

void noCalls(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "none");
}

}  // namespace

int main(int argc, char** argv) {
  std::string recordFile = argc > 1 ? argv[1] : "/dev/null";
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "peer: no session bus: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_signal_subscribe(bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onUpdate, &recordFile, nullptr);
  const GDBusInterfaceVTable vtable = {noCalls, nullptr, nullptr, {}};
  peer::serve("app.lapwarden.Test.LauncherPeer", "/app/lapwarden/Test/LauncherPeer", kXml, vtable, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
