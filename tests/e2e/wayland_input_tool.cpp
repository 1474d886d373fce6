// Real input under Wayland, where no client may send another client events: keys and pointer buttons
// through the compositor's remote-desktop input, which reach whatever has the focus (keys) or lies under
// the pointer (buttons), as a user's would.
//
//   lw_wayland_input key COMBO... | button N
//
// A COMBO is keysym names joined by "+", such as ctrl+shift+i, F5 or alt+Left ("ctrl", "alt", "shift" and
// "super" name the left modifier keys); they are pressed in order and released in reverse. A button is
// X's number (1 left, 2 middle, 3 right, 8 back, 9 forward).
#include <gio/gio.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kMutter = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";

GDBusConnection* bus = nullptr;

GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kMutter, path.c_str(), interface, method, parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "%s.%s: %s\n", interface, method, error->message);
    g_error_free(error);
    std::exit(1);
  }
  return reply;
}

void sessionCall(const std::string& session, const char* method, GVariant* parameters) {
  g_variant_unref(call(session, kSession, method, parameters));
}

std::vector<xkb_keysym_t> parseCombo(const std::string& combo) {
  static const std::map<std::string, std::string> modifiers = {
      {"ctrl", "Control_L"}, {"alt", "Alt_L"}, {"shift", "Shift_L"}, {"super", "Super_L"}};
  std::vector<xkb_keysym_t> keys;
  size_t start = 0;
  for (;;) {
    const size_t plus = combo.find('+', start + 1);  // a lone "+" is the plus key
    std::string name = combo.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (auto m = modifiers.find(name); m != modifiers.end()) name = m->second;
    const xkb_keysym_t key = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (key == XKB_KEY_NoSymbol) {
      std::fprintf(stderr, "no such key: %s\n", name.c_str());
      std::exit(2);
    }
    keys.push_back(key);
    if (plus == std::string::npos) return keys;
    start = plus + 1;
  }
}

int evdevButton(const std::string& number) {
  static const std::map<std::string, int> buttons = {
      {"1", 0x110}, {"2", 0x112}, {"3", 0x111}, {"8", 0x113}, {"9", 0x114}};  // BTN_LEFT… BTN_EXTRA
  const auto found = buttons.find(number);
  if (found == buttons.end()) {
    std::fprintf(stderr, "no such button: %s\n", number.c_str());
    std::exit(2);
  }
  return found->second;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode != "key" && mode != "button") {
    std::fprintf(stderr, "usage: lw_wayland_input key COMBO... | button N\n");
    return 2;
  }
  std::vector<std::vector<xkb_keysym_t>> combos;
  if (mode == "key")
    for (int i = 2; i < argc; ++i) combos.push_back(parseCombo(argv[i]));
  const int button = mode == "button" ? evdevButton(argv[2]) : 0;

  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 1;
  GVariant* created = call("/org/gnome/Mutter/RemoteDesktop", kMutter, "CreateSession", g_variant_new("()"));
  const gchar* path = nullptr;
  g_variant_get(created, "(&o)", &path);
  const std::string session = path;
  g_variant_unref(created);
  sessionCall(session, "Start", g_variant_new("()"));

  for (const auto& combo : combos) {
    for (const auto key : combo)
      sessionCall(session, "NotifyKeyboardKeysym", g_variant_new("(ub)", key, TRUE));
    for (auto key = combo.rbegin(); key != combo.rend(); ++key)
      sessionCall(session, "NotifyKeyboardKeysym", g_variant_new("(ub)", *key, FALSE));
  }
  if (button) {
    // A small move first: the pointer enters the surface under it, so the button goes there.
    sessionCall(session, "NotifyPointerMotionRelative", g_variant_new("(dd)", 1.0, 1.0));
    sessionCall(session, "NotifyPointerButton", g_variant_new("(ib)", button, TRUE));
    sessionCall(session, "NotifyPointerButton", g_variant_new("(ib)", button, FALSE));
  }
  // The calls above are answered in order, so by now the compositor has every event; stopping ends the
  // session's devices.
  sessionCall(session, "Stop", g_variant_new("()"));
  g_object_unref(bus);
  return 0;
}
