// A notification server for tests: owns org.freedesktop.Notifications on the session bus, records
// every Notify as a JSON line, and clicks on request, as a daemon would when the user clicks.
//
//   notification_peer RECORD_FILE [body-markup]
//
// With "body-markup" it advertises that capability, as servers that read markup in bodies do.
//
// Control interface app.lapwarden.Test.NotificationPeer on /org/freedesktop/Notifications:
//   InvokeAction(u id, s action_key)  emits ActivationToken(id, "peer-click-ID"), ActionInvoked(id, key),
//                                     then NotificationClosed(id, 2)
//   InvokeActionWithToken(u id, s action_key, s token)
//                                     the same with this token (one the window system issued)
//   Count() → (u)                      how many Notify calls were received
#include <set>
#include <string>

#include "peer_support.h"

namespace {

// Plays the notification daemon in one process around one State that main owns. onCall answers
// both the standard and the control interface by branching on the method name. Notify hands out an
// id and puts it in the open set; CloseNotification and the two click methods take it out again
// and tell the bus through emit. A test therefore clicks with the id read from the record, and can
// click each notification once.
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The argument types here and the format strings in onCall must change together: GDBus checks
// incoming arguments against this XML before onCall unpacks them. Notify's eight inputs, for
// example, are what "(&su&s&s&s@as@a{sv}i)" reads.
constexpr const char* kXml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActivationToken">
      <arg type="u" name="id"/>
      <arg type="s" name="activation_token"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
  <interface name="app.lapwarden.Test.NotificationPeer">
    <method name="InvokeActionWithToken">
      <arg type="u" name="id" direction="in"/>
      <arg type="s" name="action_key" direction="in"/>
      <arg type="s" name="token" direction="in"/>
    </method>
    <method name="InvokeAction">
      <arg type="u" name="id" direction="in"/>
      <arg type="s" name="action_key" direction="in"/>
    </method>
    <method name="Count">
      <arg type="u" name="count" direction="out"/>
    </method>
  </interface>
</node>)";

// open holds the ids that can still be replaced, closed or clicked. received counts Notify calls,
// so it also grows when an id is reused. connection stays null until serve has returned, and emit
// needs it.
struct State {
  std::string recordFile;
  bool bodyMarkup = false;
  GDBusConnection* connection = nullptr;
  guint32 lastId = 0;
  guint32 received = 0;
  std::set<guint32> open;
};

// Broadcasts, as no destination is given. The call takes over the floating reference of a fresh
// g_variant_new, so callers don't unref the parameters.
void emit(State& state, const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(state.connection, nullptr, kPath, kInterface, signal, parameters, nullptr);
}

void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& state = *static_cast<State*>(data);
  const std::string name = method;
  if (name == "Notify") {
    const gchar *appName, *icon, *summary, *body;
    guint32 replaces;
    gint32 timeout;
    GVariant *actions, *hints;
    // The "&s" strings point into parameters and must not be freed; the two "@" values are new
    // references, released once they are recorded.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &appName, &replaces, &icon, &summary, &body, &actions,
                  &hints, &timeout);
    // An id is reused only while it is still open. With 1 and 2 handed out, replacing 1 returns 1
    // again; once 1 has been closed, the same request gets 3. Zero asks for a new notification,
    // and the first id is 1.
    const guint32 id = replaces != 0 && state.open.count(replaces) ? replaces : ++state.lastId;
    state.open.insert(id);
    ++state.received;
    // Recorded before the reply, so the append has been made by the time the app learns its id.
    peer::appendRecord(state.recordFile, {{"id", id},
                                          {"sender", sender},
                                          {"app_name", appName},
                                          {"replaces_id", replaces},
                                          {"app_icon", icon},
                                          {"summary", summary},
                                          {"body", body},
                                          {"actions", peer::toJson(actions)},
                                          {"hints", peer::toJson(hints)},
                                          {"expire_timeout", timeout}});
    g_variant_unref(actions);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "CloseNotification") {
    guint32 id;
    g_variant_get(parameters, "(u)", &id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Closing an id that isn't open succeeds but sends no signal. Reason 3 tells the app that its
    // own call closed the notification, where a click gives 2.
    if (state.open.erase(id)) emit(state, "NotificationClosed", g_variant_new("(uu)", id, 3u));
  } else if (name == "GetCapabilities") {
    // Without body markup the third entry is null and ends the list early, leaving "actions" and
    // "body"; the last null ends the longer list.
    const gchar* capabilities[] = {"actions", "body", state.bodyMarkup ? "body-markup" : nullptr, nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "lapwarden-test-peer", "lapwarden", "1.0", "1.2"));
  } else if (name == "InvokeAction" || name == "InvokeActionWithToken") {
    guint32 id;
    const gchar* key;
    // Stays null for InvokeAction, which selects the made-up token below: id 7 gives
    // "peer-click-7". A token passed in is used unchanged.
    const gchar* given = nullptr;
    if (name == "InvokeAction")
      g_variant_get(parameters, "(u&s)", &id, &key);
    else
      g_variant_get(parameters, "(u&s&s)", &id, &key, &given);
    // A click takes its id out of the set, so a second click on the same notification ends here,
    // and peer::call throws in the test.
    if (!state.open.count(id)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "app.lapwarden.Test.Error.NoSuchNotification",
                                                 "no open notification with that id");
      return;
    }
    // As a daemon does on a click: the token that lets the app take the focus, the action from the name's
    // owner, then the notification goes.
    const std::string token = given ? given : "peer-click-" + std::to_string(id);
    emit(state, "ActivationToken", g_variant_new("(us)", id, token.c_str()));
    emit(state, "ActionInvoked", g_variant_new("(us)", id, key));
    state.open.erase(id);
    emit(state, "NotificationClosed", g_variant_new("(uu)", id, 2u));
    // Replying last means that a test whose click call has returned knows the three signals were
    // sent ahead of the reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Count") {
    // Three Notify calls of which one replaced another count as 3, though only two notifications
    // are open.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", state.received));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               interface);
  }
}

}  // namespace

int main(int argc, char** argv) {
  State state;
  if (argc > 1) state.recordFile = argv[1];
  // Needs the exact word; another second argument leaves the capability off.
  if (argc > 2) state.bodyMarkup = std::string(argv[2]) == "body-markup";
  const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  // The handler gets a pointer to this local State, which stays valid because main doesn't leave
  // the loop below while calls are served.
  auto service = peer::serve("org.freedesktop.Notifications", kPath, kXml, vtable, &state);
  state.connection = service.connection;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
