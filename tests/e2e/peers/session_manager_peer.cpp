// A session manager for tests: owns org.gnome.SessionManager on the session bus and records every
// Inhibit and Uninhibit as a JSON line ({"method", "app_id", "toplevel_xid", "reason", "flags", "cookie",
// "sender"}), answering at once. IsInhibited answers from the inhibitors held.
//
//   session_manager_peer RECORD_FILE
#include <map>
#include <string>

#include "peer_support.h"

namespace {

constexpr const char* kPath = "/org/gnome/SessionManager";

// The argument order and types here must match the format strings in onCall, for instance s, u, s,
// u for Inhibit.
constexpr const char* kXml = R"(
<node>
  <interface name="org.gnome.SessionManager">
    <method name="Inhibit">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="u" name="toplevel_xid" direction="in"/>
      <arg type="s" name="reason" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="u" name="inhibit_cookie" direction="out"/>
    </method>
    <method name="Uninhibit">
      <arg type="u" name="inhibit_cookie" direction="in"/>
    </method>
    <method name="IsInhibited">
      <arg type="u" name="flags" direction="in"/>
      <arg type="b" name="is_inhibited" direction="out"/>
    </method>
  </interface>
</node>)";

struct State {
  std::string recordFile;
  // The first cookie is 1, and each Inhibit takes the next, even after earlier ones were released.
  guint32 nextCookie = 1;
  // An entry stays until Uninhibit names its cookie.
  std::map<guint32, guint32> held;  // cookie → flags
};

// Branches on the method name alone, which is enough because the peer serves a single interface.
// `data` is the State in main().
void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& state = *static_cast<State*>(data);
  const std::string name = method;
  if (name == "Inhibit") {
    const gchar* appId = nullptr;
    const gchar* reason = nullptr;
    guint32 xid = 0, flags = 0;
    // Both strings are borrowed from `parameters` and stay valid for this call; the record copies
    // them.
    g_variant_get(parameters, "(&su&su)", &appId, &xid, &reason, &flags);
    const guint32 cookie = state.nextCookie++;
    state.held[cookie] = flags;
    // Recorded before the reply, so a client that holds its cookie can count on the line being in
    // the file.
    peer::appendRecord(state.recordFile, {{"method", name},
                                          {"app_id", appId},
                                          {"toplevel_xid", xid},
                                          {"reason", reason},
                                          {"flags", flags},
                                          {"cookie", cookie},
                                          {"sender", sender}});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
  } else if (name == "Uninhibit") {
    guint32 cookie = 0;
    g_variant_get(parameters, "(u)", &cookie);
    // erase() returns how many entries it removed, so an unknown cookie, or one released twice, is
    // recorded with "known" false. The caller gets an empty success reply either way.
    const bool known = state.held.erase(cookie) > 0;
    peer::appendRecord(state.recordFile,
                       {{"method", name}, {"cookie", cookie}, {"known", known}, {"sender", sender}});
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    // IsInhibited is the one declared method left, so it needs no name test. A method added to
    // kXml needs its own branch above this one.
    guint32 flags = 0;
    g_variant_get(parameters, "(u)", &flags);
    bool inhibited = false;
    // Flags are a bit mask, and one shared bit is enough. With 4 and 8 held, a query for 12 or 8
    // gives true and a query for 1 gives false; a query for 0 is false whatever is held.
    for (const auto& [cookie, heldFlags] : state.held) inhibited |= (heldFlags & flags) != 0;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", inhibited));
  }
}

}  // namespace

int main(int argc, char** argv) {
  State state;
  // With no argument, records are still written but go nowhere.
  state.recordFile = argc > 1 ? argv[1] : "/dev/null";
  const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  // The returned Service is not needed, as replies go through each call's invocation. `state` must
  // outlive the loop, which holds because nothing quits it.
  peer::serve("org.gnome.SessionManager", kPath, kXml, vtable, &state);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
