// A desktop portal for tests: owns org.freedesktop.portal.Desktop on the session bus and serves
// the file chooser (answered from a queue), the network monitor, the proxy resolver and settings,
// which GTK and GIO use when GTK_USE_PORTAL=1. Every OpenFile is recorded as a JSON line.
//
//   portal_peer RECORD_FILE [ANSWER ...]
//
// An ANSWER is an absolute path to return as the chosen file or folder, or "cancel". With the
// queue empty the chooser is cancelled. Control interface app.lapwarden.Test.PortalPeer on
// /org/freedesktop/portal/desktop:
//   QueueAnswers(as answers)   appends to the queue
//   Count() → (u)              how many OpenFile calls were received
//   SetMetered(b metered)      what the network monitor reports from now on; a change is announced with
//                              NetworkMonitor's "changed" signal, as the portal does, and clients ask again
// The network is available and not metered until told otherwise.
#include <deque>
#include <string>

#include "peer_support.h"

namespace {

// Answers the portal calls of GTK and GIO from one State that main owns, without showing a dialog.
// onCall serves the simple queries directly and passes OpenFile to openFile, which takes the next
// queued answer, records the call, replies with a request path and at once sends the Response
// there. The control methods change what later calls see: QueueAnswers feeds the chooser,
// SetMetered the network status. onGetProperty reports the interface versions by which clients
// decide what they may call.
constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// GDBus checks arguments against these types before onCall runs, so a changed signature needs the
// matching format string there too.
constexpr const char* kXml = R"(
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.NetworkMonitor">
    <method name="GetAvailable"><arg type="b" name="available" direction="out"/></method>
    <method name="GetMetered"><arg type="b" name="metered" direction="out"/></method>
    <method name="GetConnectivity"><arg type="u" name="connectivity" direction="out"/></method>
    <method name="GetStatus"><arg type="a{sv}" name="status" direction="out"/></method>
    <method name="CanReach">
      <arg type="s" name="hostname" direction="in"/>
      <arg type="u" name="port" direction="in"/>
      <arg type="b" name="reachable" direction="out"/>
    </method>
    <signal name="changed"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ProxyResolver">
    <method name="Lookup">
      <arg type="s" name="uri" direction="in"/>
      <arg type="as" name="proxies" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="app.lapwarden.Test.PortalPeer">
    <method name="QueueAnswers"><arg type="as" name="answers" direction="in"/></method>
    <method name="Count"><arg type="u" name="count" direction="out"/></method>
    <method name="SetMetered"><arg type="b" name="metered" direction="in"/></method>
  </interface>
</node>)";

// Kept apart from the main XML because this interface is registered by openFile under a new path
// for each request, not at kPath.
constexpr const char* kRequestXml = R"(
<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/>
      <arg type="a{sv}" name="results"/>
    </signal>
  </interface>
</node>)";

// answers is a queue, one entry used up by each OpenFile. tokens numbers only the requests whose
// caller gave no handle_token, so it can lag behind received.
struct State {
  std::string recordFile;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* requestNode = nullptr;
  std::deque<std::string> answers;
  guint32 received = 0;
  guint32 tokens = 0;
  bool metered = false;
};

// Request objects live until their Response is sent; Close before that is answered and ignored.
void onRequestCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer) {
  // A null value sends the empty reply that Close, having no output, calls for.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The request path a portal derives from the caller: ":1.42" → "1_42".
std::string requestPath(const std::string& sender, const std::string& token) {
  // Only a colon at the very start is dropped; a name without one is kept whole, since rfind then
  // returns npos.
  std::string name = sender.substr(sender.rfind(':') == 0 ? 1 : 0);
  for (auto& c : name)
    if (c == '.') c = '_';
  // Sender ":1.42" with token "abc" gives /org/freedesktop/portal/desktop/request/1_42/abc.
  // Clients work out the same path and may subscribe to it before they call, so a different
  // spelling would lose them the Response.
  return std::string(kPath) + "/request/" + name + "/" + token;
}

GVariant* uriList(const std::string& answer) {
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  if (!answer.empty() && answer != "cancel") {
    gchar* uri = g_filename_to_uri(answer.c_str(), nullptr, nullptr);
    if (uri) g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  return g_variant_builder_end(&uris);
}

void openFile(State& state, const gchar* sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const gchar *parent, *title;
  GVariant* options;
  g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
  // The lookup returns a pointer into options, so the text is copied to tokenText before options
  // is released. A missing, empty or wrongly typed token falls back to a counted one: "t1", then
  // "t2".
  const gchar* token = nullptr;
  std::string tokenText;
  if (g_variant_lookup(options, "handle_token", "&s", &token) && token && *token)
    tokenText = token;
  else
    tokenText = "t" + std::to_string(++state.tokens);
  const std::string path = requestPath(sender, tokenText);

  // Remains the answer when the queue is empty, so an unexpected chooser is cancelled instead of
  // leaving the app waiting.
  std::string answer = "cancel";
  if (!state.answers.empty()) {
    answer = state.answers.front();
    state.answers.pop_front();
  }
  ++state.received;
  peer::appendRecord(state.recordFile, {{"method", "OpenFile"},
                                        {"sender", sender},
                                        {"parent_window", parent},
                                        {"title", title},
                                        {"options", peer::toJson(options)},
                                        {"handle", path},
                                        {"answer", answer}});
  g_variant_unref(options);

  // May be a local, as GLib copies the table when the object is registered.
  const GDBusInterfaceVTable requestTable = {onRequestCall, nullptr, nullptr, {}};
  // Returns 0 when it fails, for instance because the path is already taken. The reply and the
  // Response still go out then, and only the unregistering at the end is skipped.
  const guint registration =
      g_dbus_connection_register_object(state.connection, path.c_str(), state.requestNode->interfaces[0],
                                        &requestTable, nullptr, nullptr, nullptr);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));

  // Sent to the caller after its reply, on the same connection, so it always arrives second.
  // "uris" is always present, also when cancelled: GTK 3 reads it unconditionally.
  const bool cancelled = answer == "cancel" || answer.empty();
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  // The builder takes over the floating list, so it needs no unref here.
  g_variant_builder_add(&results, "{sv}", "uris", uriList(answer));
  // Goes to the caller alone, unlike the broadcast "changed" signal. Code 0 means a choice was
  // made, 1 that the user cancelled. g_variant_new ends the results builder itself, so it must not
  // be ended before.
  g_dbus_connection_emit_signal(state.connection, sender, path.c_str(), "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(ua{sv})", cancelled ? 1u : 0u, &results),
                                nullptr);
  if (registration) g_dbus_connection_unregister_object(state.connection, registration);
}

// Gives in one dictionary what the three separate getters return; only metered can change. The
// values, including the 4, must stay the same as in those branches of onCall, or clients would see
// a different network depending on the call they use.
GVariant* networkStatus(const State& state) {
  GVariantBuilder status;
  g_variant_builder_init(&status, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&status, "{sv}", "available", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&status, "{sv}", "metered", g_variant_new_boolean(state.metered));
  g_variant_builder_add(&status, "{sv}", "connectivity", g_variant_new_uint32(4));  // full
  return g_variant_builder_end(&status);
}

// Only OpenFile is matched by interface as well; the other branches go by method name alone. A new
// method that shares a name such as "Read" or "Count" with an existing one would need its
// interface checked too.
void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& state = *static_cast<State*>(data);
  const std::string iface = interface, name = method;
  if (iface == "org.freedesktop.portal.FileChooser" && name == "OpenFile") {
    openFile(state, sender, parameters, invocation);
  } else if (name == "GetAvailable") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
  } else if (name == "GetMetered") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", state.metered));
  } else if (name == "GetConnectivity") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 4u));
  } else if (name == "GetStatus") {
    GVariant* status = networkStatus(state);
    // A D-Bus reply body is a tuple, so the dictionary is wrapped as the single member of
    // "(a{sv})".
    g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&status, 1));
  } else if (name == "CanReach") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
  } else if (name == "Lookup") {
    const gchar* proxies[] = {"direct://", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", proxies));
  } else if (name == "ReadAll") {
    // An empty dictionary has no type of its own, hence the annotation; the trailing comma makes
    // it a tuple of one. The requested namespaces don't matter, as there are no settings to
    // filter.
    g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@a{sa{sv}} {},)"));
  } else if (name == "Read") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
  } else if (name == "QueueAnswers") {
    // "as" allocates this iterator, so it is freed below. The strings it yields are borrowed from
    // parameters and copied into the queue, behind the answers still waiting from the command
    // line.
    GVariantIter* answers;
    const gchar* answer;
    g_variant_get(parameters, "(as)", &answers);
    while (g_variant_iter_next(answers, "&s", &answer)) state.answers.emplace_back(answer);
    g_variant_iter_free(answers);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "SetMetered") {
    // GLib writes a gboolean, which is an int, so the bool in State can't be passed directly.
    gboolean metered = FALSE;
    g_variant_get(parameters, "(b)", &metered);
    // Compared before the new value is stored. Starting from false, SetMetered(true) sends the
    // signal, and a second SetMetered(true) doesn't.
    const bool changed = state.metered != (metered != FALSE);
    // Stored before the signal goes out, so a client that asks again on "changed" gets the new
    // value.
    state.metered = metered != FALSE;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The portal's signal carries nothing since version 2: listeners call GetStatus again.
    if (changed)
      g_dbus_connection_emit_signal(state.connection, nullptr, kPath, "org.freedesktop.portal.NetworkMonitor",
                                    "changed", nullptr, nullptr);
  } else if (name == "Count") {
    // Counts cancelled choosers as well as answered ones.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", state.received));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
  }
}

// GDBus expects either a value or a set error, so the path that returns null fills in error first.
GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                        const gchar* property, GError** error, gpointer) {
  const std::string iface = interface;
  if (std::string(property) == "version") {
    if (iface == "org.freedesktop.portal.FileChooser") return g_variant_new_uint32(3);     // folders need 3
    if (iface == "org.freedesktop.portal.NetworkMonitor") return g_variant_new_uint32(3);  // GetStatus
    if (iface == "org.freedesktop.portal.ProxyResolver") return g_variant_new_uint32(1);
    if (iface == "org.freedesktop.portal.Settings") return g_variant_new_uint32(1);
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  State state;
  if (argc > 1) state.recordFile = argv[1];
  // The remaining arguments are queued in order, so the first one answers the first OpenFile.
  for (int i = 2; i < argc; ++i) state.answers.emplace_back(argv[i]);
  // Parsed before the service is set up, because openFile takes its interface description from
  // here for each request.
  state.requestNode = g_dbus_node_info_new_for_xml(kRequestXml, nullptr);
  const GDBusInterfaceVTable vtable = {onCall, onGetProperty, nullptr, {}};
  auto service = peer::serve("org.freedesktop.portal.Desktop", kPath, kXml, vtable, &state);
  // openFile and SetMetered send through this connection, so it is filled in before the loop runs.
  state.connection = service.connection;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
