// A StatusNotifierWatcher for tests: owns org.kde.StatusNotifierWatcher on the session bus and keeps the
// list of registered items as a desktop's tray would, with a host always present, or with none (a
// watcher left behind by a tray that has gone).
//
//   status_notifier_watcher [--no-host]
//
// An item registers with its object path (the service is then the caller's unique name) or with a bus
// name (the path is then /StatusNotifierItem); it is listed as SERVICE + PATH and leaves the list when
// its service leaves the bus.
#include <string>
#include <vector>

#include "peer_support.h"

namespace {

constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = "org.kde.StatusNotifierWatcher";

constexpr const char* kXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg type="s" name="service" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg type="s" name="service" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered">
      <arg type="s" name="service"/>
    </signal>
    <signal name="StatusNotifierItemUnregistered">
      <arg type="s" name="service"/>
    </signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
)";

struct Item {
  std::string id;     // SERVICE + PATH
  std::string owner;  // the bus name whose leaving ends it
  guint watch = 0;
};

GDBusConnection* gConnection = nullptr;
bool gHost = true;
std::vector<Item> gItems;

GVariant* itemList() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& item : gItems) g_variant_builder_add(&builder, "s", item.id.c_str());
  return g_variant_builder_end(&builder);
}

void announceList() {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "RegisteredStatusNotifierItems", itemList());
  g_dbus_connection_emit_signal(gConnection, nullptr, kPath, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", kInterface, &changed, nullptr), nullptr);
}

void onOwnerVanished(GDBusConnection*, const gchar* name, gpointer) {
  for (auto it = gItems.begin(); it != gItems.end();) {
    if (it->owner == name) {
      g_dbus_connection_emit_signal(gConnection, nullptr, kPath, kInterface, "StatusNotifierItemUnregistered",
                                    g_variant_new("(s)", it->id.c_str()), nullptr);
      g_bus_unwatch_name(it->watch);
      it = gItems.erase(it);
    } else {
      ++it;
    }
  }
  announceList();
}

void onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  Item item;
  if (service[0] == '/') {
    item.owner = sender;
    item.id = std::string(sender) + service;
  } else {
    item.owner = service;
    item.id = std::string(service) + "/StatusNotifierItem";
  }
  for (const auto& known : gItems)
    if (known.id == item.id) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
  item.watch = g_bus_watch_name_on_connection(gConnection, item.owner.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              nullptr, onOwnerVanished, nullptr, nullptr);
  gItems.push_back(item);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  g_dbus_connection_emit_signal(gConnection, nullptr, kPath, kInterface, "StatusNotifierItemRegistered",
                                g_variant_new("(s)", item.id.c_str()), nullptr);
  announceList();
}

GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GError**, gpointer) {
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) return itemList();
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(gHost);
  return g_variant_new_int32(0);
}

}  // namespace

int main(int argc, char** argv) {
  gHost = !(argc > 1 && g_strcmp0(argv[1], "--no-host") == 0);
  const GDBusInterfaceVTable vtable = {onMethod, onGetProperty, nullptr, {}};
  auto service = peer::serve("org.kde.StatusNotifierWatcher", kPath, kXml, vtable, nullptr);
  gConnection = service.connection;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
