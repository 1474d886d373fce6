#include "gio_workspace.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

namespace lw::gtk {

namespace {

// A file manager that takes longer has nothing more to show.
constexpr int kShowItemsTimeoutMs = 5000;

void launchDefault(const char* uri) {
  GdkDisplay* display = gdk_display_get_default();
  g_autoptr(GdkAppLaunchContext) context = display ? gdk_display_get_app_launch_context(display) : nullptr;
  // The failure (no application for the scheme) is dropped: there is nothing to report.
  g_app_info_launch_default_for_uri_async(uri, context ? G_APP_LAUNCH_CONTEXT(context) : nullptr, nullptr,
                                          nullptr, nullptr);
}

void onShowItems(GObject* bus, GAsyncResult* result, gpointer data) {
  g_autofree char* folderURI = static_cast<char*>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (!reply) launchDefault(folderURI);
}

}  // namespace

void GioWorkspace::openURL(const std::string& url) {
  if (url.empty()) return;
  launchDefault(url.c_str());
}

void GioWorkspace::revealFolder(const std::string& path) {
  // The path is bytes, not text: the URI escapes whatever it holds.
  g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    launchDefault(uri);
    return;
  }
  const char* items[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, onShowItems,
                         g_strdup(uri));
}

}  // namespace lw::gtk
