// The main window's sidebar and the tray menu, driven as a user would: sidebar rows through the app's
// select-sidebar action (the same path as a click), the tray through its dbusmenu, read and clicked over
// the bus as a desktop's tray does.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace lw::e2e {
namespace {

using Row = std::array<std::string, 4>;  // section, title, detail, tag

// Polls `probe` until it holds; fails the test naming `what` when it never does.
template <typename F>
void waitUntil(F&& probe, const std::string& what, std::chrono::seconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!probe()) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("timed out waiting for " + what);
    std::this_thread::sleep_for(50ms);
  }
}

GVariant* call(Harness& h, const char* name, const char* path, const char* iface, const char* method,
               GVariant* args, const char* replyType) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(h.bus(), name, path, iface, method, args, G_VARIANT_TYPE(replyType),
                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::string reason = error->message;
    g_error_free(error);
    throw std::runtime_error(std::string(iface) + "." + method + " failed: " + reason);
  }
  return reply;
}

// What the sidebar shows, read from the state of the app's "sidebar-rows" action.
std::vector<Row> sidebarRows(Harness& h) {
  GVariant* reply = call(h, kAppId, kAppObjectPath, "org.gtk.Actions", "Describe",
                         g_variant_new("(s)", "sidebar-rows"), "((bgav))");
  GVariant* description = g_variant_get_child_value(reply, 0);
  GVariant* states = g_variant_get_child_value(description, 2);
  std::vector<Row> rows;
  if (g_variant_n_children(states) == 1) {
    GVariant* boxed = g_variant_get_child_value(states, 0);
    GVariant* state = g_variant_get_variant(boxed);
    GVariantIter iter;
    g_variant_iter_init(&iter, state);
    const char *section, *title, *detail, *tag;
    while (g_variant_iter_next(&iter, "(&s&s&s&s)", &section, &title, &detail, &tag))
      rows.push_back({section, title, detail, tag});
    g_variant_unref(state);
    g_variant_unref(boxed);
  }
  g_variant_unref(states);
  g_variant_unref(description);
  g_variant_unref(reply);
  return rows;
}

bool hasSessions(const std::vector<Row>& rows);

// The new window's sidebar has its fixed rows, read back from its widgets.
bool waitUntilHasSidebar(Harness& h);

bool hasSessions(const std::vector<Row>& rows) {
  for (const auto& row : rows)
    if (row[3].starts_with("s:")) return true;
  return false;
}

bool waitUntilHasSidebar(Harness& h) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto rows = sidebarRows(h);
    if (rows.size() >= 7 && rows.front()[3] == "home" && rows.back()[3] == "settings") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void select(Harness& h, const std::string& tag) {
  h.activateAction("select-sidebar", g_variant_new_string(tag.c_str()));
}

// The stand-in service's session list switch and answer count.
std::string sessionsControl(Harness& h, const std::optional<std::string>& mode) {
  std::vector<std::string> argv = {"curl", "-sS", "--fail", "--cacert", h.certificate().string()};
  if (mode) argv.insert(argv.end(), {"-X", "POST", "--data", *mode});
  argv.push_back(h.serviceURL("/__e2e/sessions"));
  auto result = h.run(argv);
  if (result.status != 0) throw std::runtime_error("curl failed: " + result.err);
  return result.out;
}

long long sessionsServed(Harness& h) { return Json::parse(sessionsControl(h, std::nullopt)).at("served"); }

using SidebarE2e = E2eTest;

TEST_F(SidebarE2e, RowsMoveThePageBetweenRoutesWithoutALoadAndUploadsEmitsOpenUploads) {
  const auto first = h.waitReport({{"page", "app"}, {"kind", "load"}});
  const std::string doc = first.at("doc");
  waitUntil([&] { return hasSessions(sidebarRows(h)); }, "the sidebar's sessions");

  // "home" is selected at first appearance: choosing it again routes nothing. Then every row in turn,
  // each one again (nothing), ending on a session and back home.
  auto mark = h.reportMark();
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"tracks", "/tracks"},
      {"wall", "/live/wall"},
      {"live", "/live"},
      {"settings", "/settings"},
      {"sessions", "/sessions"},
      {"s:ses-2406-spa-1", "/s/ses-2406-spa-1"},
      {"home", "/"},
  };
  select(h, "home");
  for (const auto& [tag, route] : steps) {
    const auto before = h.reportMark();
    select(h, tag);
    select(h, tag);
    h.waitReport({{"page", "app"}, {"kind", "route"}, {"route", route}}, before);
  }
  // Reports may reach the service out of order: compare them as a set, each route exactly once.
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> routes;
  for (size_t i = mark; i < h.reports().size(); ++i) {
    const auto& r = h.reports()[i];
    if (r.value("page", "") != "app") continue;
    EXPECT_EQ(r.value("kind", ""), "route") << r.dump();  // no new document: no "load"
    EXPECT_EQ(r.value("doc", ""), doc) << r.dump();
    routes.push_back(r.value("route", ""));
  }
  std::vector<std::string> expected;
  for (const auto& step : steps) expected.push_back(step.second);
  std::sort(routes.begin(), routes.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(routes, expected);

  // "uploads" sends the page "open-uploads" and leaves its route; after another row it sends it again.
  h.openPage(h.serviceURL("/__e2e/pages/uploads.html"));
  h.waitReport({{"page", "uploads"}, {"kind", "listening"}});
  mark = h.reportMark();
  select(h, "uploads");
  auto event = h.waitReport({{"page", "uploads"}, {"kind", "event"}}, mark);
  EXPECT_EQ(event.at("event"), "open-uploads");
  EXPECT_EQ(event.at("route"), "/__e2e/pages/uploads.html");
  EXPECT_FALSE(event.at("hasPayload"));
  mark = h.reportMark();
  select(h, "tracks");
  h.waitReport({{"page", "uploads"}, {"kind", "route"}, {"route", "/tracks"}}, mark);
  select(h, "uploads");
  event = h.waitReport({{"page", "uploads"}, {"kind", "event"}}, mark);
  EXPECT_EQ(event.at("route"), "/tracks");
}

TEST_F(SidebarE2e, ShowsTheServicesGroupsAndKeepsThemWhenTheServiceFails) {
  std::vector<Row> rows;
  waitUntil([&] { return hasSessions(rows = sidebarRows(h)); }, "the sidebar's sessions");
  const std::string dot = " \u00B7 ";
  const std::vector<Row> expected = {
      {"", "Garage", "", "home"},
      {"", "All sessions", "", "sessions"},
      {"", "Tracks", "", "tracks"},
      {"Live", "Pit wall", "", "wall"},
      {"Live", "Live streams", "", "live"},
      {"Porsche 911 GT3 Cup", "Spa-Francorchamps", "2024-06-14" + dot + "2:19.874", "s:ses-2406-spa-1"},
      {"Porsche 911 GT3 Cup", "Spa-Francorchamps", "2024-06-13" + dot + "2:21.203", "s:ses-2406-spa-0"},
      {"Porsche 911 GT3 Cup", "N\u00FCrburgring GP", "2024-05-30" + dot + "1:58.036", "s:ses-2405-nur-4"},
      {"Porsche 911 GT3 Cup", "Hockenheimring", "2024-05-11" + dot + "1:41.662", "s:ses-2405-hoc-3"},
      {"Porsche 911 GT3 Cup", "Monza", "2024-04-27" + dot + "1:47.418", "s:ses-2404-mon-2"},
      {"Porsche 911 GT3 Cup", "Monza", "2024-04-26" + dot + "1:48.992", "s:ses-2404-mon-1"},
      {"Mazda MX-5 Cup", "Zandvoort", "2024-06-08" + dot + "1:44.551", "s:ses-2406-zan-2"},
      {"Mazda MX-5 Cup", "Zandvoort", "2024-05-19", "s:ses-2405-zan-1"},
      {"Sessions", "Genk karting", "2024-05-26" + dot + "0:52.310", "s:ses-2405-kar-1"},
      {"Sessions", "Pau-Arnos", "2024-03-30" + dot + "1:17.500", "s:ses-2403-pau-1"},
      {"This Computer", "No videos waiting to upload", "", "uploads"},
      {"This Computer", "Settings", "", "settings"},
  };
  EXPECT_EQ(rows, expected);

  // A failing service (500: the page's script returns null) and an answer with a numeric id: each reload
  // asks again, and the sidebar keeps what it had.
  for (const std::string mode : {"error", "numeric-id"}) {
    sessionsControl(h, mode);
    const auto served = sessionsServed(h);
    const auto mark = h.reportMark();
    h.activateAction("reload");
    h.waitReport({{"page", "app"}, {"kind", "load"}}, mark);
    waitUntil([&] { return sessionsServed(h) > served; }, "the page to ask for its sessions (" + mode + ")");
    std::this_thread::sleep_for(500ms);  // the answer's way back to the sidebar
    EXPECT_EQ(sidebarRows(h), expected) << mode;
  }

  // Answers that keep changing: answer N names the first session "Spa-Francorchamps #N" with a best lap of
  // 2:19.(N mod 1000), and odd answers lack Pau-Arnos. What the rows show follows each answer, the row
  // that goes and comes back included; after that, the fixture shows exactly as before.
  sessionsControl(h, "changing");
  const std::string prefix = "Spa-Francorchamps #";
  std::string shown;
  for (int i = 0; i < 2; ++i) {
    h.activateAction("reload");
    waitUntil(
        [&] {
          rows = sidebarRows(h);
          return rows.size() > 5 && rows[5][1].starts_with(prefix) && rows[5][1] != shown;
        },
        "the sidebar to show a changed answer");
    shown = rows[5][1];
    const long answer = std::stol(shown.substr(prefix.size()));
    auto changed = expected;
    char lap[16];
    std::snprintf(lap, sizeof lap, "2:19.%03ld", answer % 1000);
    changed[5][1] = shown;
    changed[5][2] = "2024-06-14" + dot + lap;
    if (answer % 2) changed.erase(changed.begin() + 14);  // Pau-Arnos
    EXPECT_EQ(rows, changed) << "answer " << answer;
  }
  sessionsControl(h, "ok");
  h.activateAction("reload");
  waitUntil([&] { return sidebarRows(h) == expected; }, "the sidebar to show the fixture again");
}

// ---- tray

struct MenuEntry {
  int id = 0;
  std::string label;
  std::string type;        // "separator" or "standard"
  std::string toggleType;  // "checkmark" or ""
  int toggleState = -1;
  bool visible = true;
  Json shortcut;
};

class TrayE2e : public E2eTest {
 protected:
  TrayE2e() { launchApp = false; }

  // The app's item as the watcher lists it: its bus name and object path.
  std::pair<std::string, std::string> registeredItem() {
    std::string item;
    waitUntil(
        [&] {
          GVariant* reply = call(
              h, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
              "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
              "(v)");
          GVariant* boxed = g_variant_get_child_value(reply, 0);
          GVariant* list = g_variant_get_variant(boxed);
          if (g_variant_n_children(list) > 0) {
            const char* first = nullptr;
            g_variant_get_child(list, 0, "&s", &first);
            item = first;
          }
          g_variant_unref(list);
          g_variant_unref(boxed);
          g_variant_unref(reply);
          return !item.empty();
        },
        "the tray item to register with the watcher");
    const auto slash = item.find('/');
    return {item.substr(0, slash), item.substr(slash)};
  }

  GVariant* itemProperty(const char* name) {
    GVariant* reply = call(h, service.c_str(), itemPath.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    GVariant* boxed = g_variant_get_child_value(reply, 0);
    GVariant* value = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return value;
  }

  std::vector<MenuEntry> menu() {
    const char* props[] = {"label", "type", "toggle-type", "toggle-state", "visible", "shortcut", nullptr};
    GVariant* reply = call(h, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, props), "(u(ia{sv}av))");
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<MenuEntry> entries;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry entry;
      GVariant* properties = nullptr;
      g_variant_get(child, "(i@a{sv}av)", &entry.id, &properties, nullptr);
      const char* text = nullptr;
      if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
      if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
      if (g_variant_lookup(properties, "toggle-type", "&s", &text)) entry.toggleType = text;
      gint32 state = -1;
      if (g_variant_lookup(properties, "toggle-state", "i", &state)) entry.toggleState = state;
      gboolean visible = TRUE;
      if (g_variant_lookup(properties, "visible", "b", &visible)) entry.visible = visible;
      if (GVariant* shortcut = g_variant_lookup_value(properties, "shortcut", G_VARIANT_TYPE("aas"))) {
        entry.shortcut = Json::array();
        GVariantIter outer;
        g_variant_iter_init(&outer, shortcut);
        while (GVariant* keys = g_variant_iter_next_value(&outer)) {
          Json combo = Json::array();
          GVariantIter inner;
          g_variant_iter_init(&inner, keys);
          const char* key = nullptr;
          while (g_variant_iter_next(&inner, "&s", &key)) combo.push_back(key);
          entry.shortcut.push_back(combo);
          g_variant_unref(keys);
        }
        g_variant_unref(shortcut);
      }
      if (entry.visible) entries.push_back(entry);
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
  }

  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& entry : menu()) out.push_back(entry.type == "separator" ? "---" : entry.label);
    return out;
  }

  const MenuEntry entry(const std::string& label) {
    for (const auto& e : menu())
      if (e.label == label) return e;
    throw std::runtime_error("no menu item " + label);
  }

  void click(const std::string& label) {
    const int id = entry(label).id;
    g_variant_unref(call(h, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()"));
  }

  std::string service, itemPath, menuPath;
};

TEST_F(TrayE2e, TheMenuReadsAsSpecifiedFollowsThePageAndActsThroughTheAppsActions) {
  h.startPeer("status_notifier_watcher");
  h.waitForBusName("org.kde.StatusNotifierWatcher");
  h.launchApp();
  std::tie(service, itemPath) = registeredItem();
  GVariant* icon = itemProperty("IconName");
  EXPECT_STREQ(g_variant_get_string(icon, nullptr), kAppId);
  g_variant_unref(icon);
  GVariant* path = itemProperty("Menu");
  menuPath = g_variant_get_string(path, nullptr);
  g_variant_unref(path);

  const std::vector<std::string> expected = {"Open Lapwarden",
                                             "Import from Drive or Folder\u2026",
                                             "No videos waiting to upload",
                                             "---",
                                             "Watch for logger cards",
                                             "Open at login",
                                             "Upload on metered connections",
                                             "---",
                                             "Quit Lapwarden"};
  waitUntil([&] { return labels() == expected; }, "the tray menu");
  EXPECT_EQ(entry("Watch for logger cards").toggleType, "checkmark");
  EXPECT_EQ(entry("Watch for logger cards").toggleState, 1);
  EXPECT_EQ(entry("Open at login").toggleType, "checkmark");
  EXPECT_EQ(entry("Open at login").toggleState, 0);
  EXPECT_EQ(entry("Upload on metered connections").toggleType, "checkmark");
  EXPECT_EQ(entry("Upload on metered connections").toggleState, 0);
  EXPECT_EQ(entry("Quit Lapwarden").shortcut, Json::parse(R"([["Control", "q"]])"));

  // The page turns the card watch off: the check mark follows.
  h.openPage(h.serviceURL("/__e2e/pages/watch.html?on=0"));
  h.waitReport({{"page", "watch"}, {"kind", "set"}});
  waitUntil([&] { return entry("Watch for logger cards").toggleState == 0; },
            "the watch check mark to clear");

  // A click turns it on again, through the same action the page's command reaches, and stores it.
  click("Watch for logger cards");
  waitUntil([&] { return entry("Watch for logger cards").toggleState == 1; },
            "the watch check mark to return");
  const auto settings = h.configHome() / "Lapwarden/settings.json";
  waitUntil(
      [&] {
        std::ifstream in(settings);
        auto json = Json::parse(in, nullptr, false);
        return json.is_object() && json.value("watch", false) == true;
      },
      "the watch setting to be stored");

  // "Open at login" writes the autostart entry and shows what it then reports.
  click("Open at login");
  waitUntil([&] { return entry("Open at login").toggleState == 1; }, "the login check mark");
  // It starts the very binary that is running: the installed one when the package is under test.
  std::ifstream autostart(h.autostartFile());
  const std::string entryText((std::istreambuf_iterator<char>(autostart)), {});
  EXPECT_NE(entryText.find("\nExec=\"" + std::filesystem::canonical(appBinary()).string() + "\"\n"),
            std::string::npos)
      << entryText;
  click("Open at login");
  waitUntil([&] { return entry("Open at login").toggleState == 0; }, "the login check mark to clear");

  // The status line's item brings the page "open-uploads".
  h.openPage(h.serviceURL("/__e2e/pages/uploads.html"));
  h.waitReport({{"page", "uploads"}, {"kind", "listening"}});
  auto mark = h.reportMark();
  click("No videos waiting to upload");
  EXPECT_EQ(h.waitReport({{"page", "uploads"}, {"kind", "event"}}, mark).at("event"), "open-uploads");

  click("Quit Lapwarden");
  EXPECT_EQ(h.waitForAppExit(), 0);
}

// The main X window destroyed behind GTK's back (a crashed window manager, xkill of one window): the
// app stays, and the tray's Import builds a fresh window around the same page.
TEST_F(TrayE2e, AMainWindowDestroyedFromOutsideIsBuiltAfreshByTheTraysImport) {
  if (onWayland())
    GTEST_SKIP() << "destroys the main window's X11 window with libX11; no such window on Wayland";
  // GDK reports the window it lost (and its own cleanup after it): that is what this test does to it.
  allowWarnings = true;
  h.startPeer("status_notifier_watcher");
  h.waitForBusName("org.kde.StatusNotifierWatcher");
  h.launchApp();
  std::tie(service, itemPath) = registeredItem();
  GVariant* path = itemProperty("Menu");
  menuPath = g_variant_get_string(path, nullptr);
  g_variant_unref(path);
  h.openPage("/__e2e/pages/listen.html");
  const Json listening = h.waitReport({{"page", "listen"}, {"kind", "listening"}});

  std::vector<std::string> windows;
  waitUntil([&] { return (windows = h.appWindows()).size() == 1; }, "the main window");
  const auto destroyed = h.run({std::string(LW_E2E_PEERS_DIR) + "/lw_x11_close", "--destroy", windows[0]});
  ASSERT_EQ(destroyed.status, 0) << destroyed.err;
  waitUntil([&] { return h.appWindows().empty(); }, "the main window to be gone");
  ASSERT_TRUE(h.appRunning());

  const auto mark = h.reportMark();
  click("Import from Drive or Folder\u2026");
  const Json event = h.waitReport({{"page", "listen"}, {"kind", "event"}}, mark);
  EXPECT_EQ(event["event"], "import-pick");
  EXPECT_EQ(event["doc"], listening["doc"]);  // the same page, in the new window
  waitUntil([&] { return h.appWindows().size() == 1; }, "a new main window");
  EXPECT_NE(h.appWindows()[0], windows[0]);
  EXPECT_TRUE(waitUntilHasSidebar(h));
  click("Quit Lapwarden");
  EXPECT_EQ(h.waitForAppExit(), 0);
}

}  // namespace
}  // namespace lw::e2e
