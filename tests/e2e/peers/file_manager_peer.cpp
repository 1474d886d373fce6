// A file manager for tests: owns org.freedesktop.FileManager1 on the session bus and records every
// ShowItems call as a JSON line ({"method", "uris", "startup_id", "sender"}), answering at once.
//
//   file_manager_peer RECORD_FILE
#include <string>

#include "peer_support.h"

namespace {

// Stands in for the desktop's file manager on the session bus and writes down what it is asked to
// show. Each call of the three declared methods goes through one handler, which appends a record
// and then sends an empty reply. The record file's path lives in main and reaches the handler as
// user data.
constexpr const char* kPath = "/org/freedesktop/FileManager1";

constexpr const char* kXml = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
    <method name="ShowItemProperties">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

// The three methods take the same arguments, so one format string unpacks them all and the
// record's method field tells them apart.
void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  const auto& recordFile = *static_cast<std::string*>(data);
  GVariant* uris = nullptr;
  const gchar* startup = nullptr;
  // The @as gives a new reference that must be released below, while &s only borrows the string
  // from the parameters.
  g_variant_get(parameters, "(@as&s)", &uris, &startup);
  peer::appendRecord(
      recordFile,
      {{"method", method}, {"uris", peer::toJson(uris)}, {"startup_id", startup}, {"sender", sender}});
  g_variant_unref(uris);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the records are discarded and calls are still answered.
  std::string recordFile = argc > 1 ? argv[1] : "/dev/null";
  const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  peer::serve("org.freedesktop.FileManager1", kPath, kXml, vtable, &recordFile);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
