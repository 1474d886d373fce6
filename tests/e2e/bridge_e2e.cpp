// The bridge from the page's side: commands through the shim, native events, route changes, the origin
// rule as the engine reports senders, and the login token across restarts.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;

bool reportIs(const Json& r, const std::string& page, const std::string& kind) {
  return r.value("page", "") == page && r.value("kind", "") == kind;
}

using BridgeE2e = E2eTest;

TEST_F(BridgeE2e, CommandsAnswerThePageThroughTheShim) {
  auto loaded = h.openPage("/__e2e/pages/bridge.html");
  ASSERT_TRUE(loaded["shim"]);
  h.waitReport({{"page", "bridge"}, {"kind", "done"}});

  auto reply = [&](const std::string& cmd) {
    return h.waitReport([&](const Json& r) { return reportIs(r, "bridge", "reply") && r["cmd"] == cmd; },
                        "the reply to " + cmd)["result"];
  };

  auto info = reply("desktop_info");
  ASSERT_TRUE(info["ok"]) << info.dump();
  std::set<std::string> keys;
  for (const auto& [key, value] : info["value"].items()) keys.insert(key);
  EXPECT_EQ(keys,
            (std::set<std::string>{"version", "watch", "autostart", "update", "kept", "platform", "device"}));
  EXPECT_TRUE(info["value"]["version"].is_string());
  EXPECT_FALSE(info["value"]["version"].get<std::string>().empty());
  EXPECT_TRUE(info["value"]["watch"].is_boolean());
  EXPECT_EQ(info["value"]["autostart"], false);
  EXPECT_TRUE(info["value"]["update"].is_null());
  EXPECT_EQ(info["value"]["kept"], true);
  EXPECT_EQ(info["value"]["platform"], "mac");
  EXPECT_TRUE(info["value"]["device"].is_string());
  EXPECT_FALSE(info["value"]["device"].get<std::string>().empty());

  struct Case {
    std::string cmd;
    Json expected;
  } cases[] = {
      {"nope", {{"ok", false}, {"error", "Unknown command nope"}}},
      {"install_update", {{"ok", false}, {"error", "Download the new version from localhost/download/mac."}}},
      // No value at all: the page's promise resolves with undefined, not null.
      {"show_main", {{"ok", true}, {"type", "undefined"}, {"value", nullptr}}},
      {"check_update", {{"ok", true}, {"type", "boolean"}, {"value", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.cmd), c.expected) << c.cmd;
}

TEST_F(BridgeE2e, ListenersGetNativeEventsUntilRemoved) {
  h.openPage("/__e2e/pages/listen.html");
  h.waitReport({{"page", "listen"}, {"kind", "listening"}});

  size_t mark = h.reportMark();
  h.activateAction("import");
  auto first = h.waitReport({{"page", "listen"}, {"kind", "event"}, {"second", 1}}, mark);
  EXPECT_EQ(first["event"], "import-pick");
  EXPECT_TRUE(first["hasPayload"]);
  EXPECT_TRUE(first["payload"].is_null());
  EXPECT_EQ(first["first"], 1);

  // The first listener was removed during that delivery; the next event reaches only the second.
  mark = h.reportMark();
  h.activateAction("import");
  auto second = h.waitReport({{"page", "listen"}, {"kind", "event"}, {"second", 2}}, mark);
  EXPECT_EQ(second["event"], "import-pick");
  EXPECT_EQ(second["first"], 1);
}

TEST_F(BridgeE2e, NavigateChangesTheRouteInTheSameDocument) {
  auto start = h.waitReport({{"page", "app"}, {"kind", "route"}, {"route", "/"}});
  ASSERT_TRUE(start["shim"]);
  const auto doc = start["doc"];

  // The path travels as JSON text inside a script: a quote must not break out of it.
  struct Case {
    std::string path, route;
  } cases[] = {
      {"/sessions", "/sessions"},
      {"/live/wall", "/live/wall"},
      {"/s/o'neil\"x", "/s/o'neil%22x"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    size_t mark = h.reportMark();
    h.navigate(c.path);
    auto seen = h.waitReport([](const Json& r) { return reportIs(r, "app", "route"); },
                             "the page to render after navigate(" + c.path + ")", mark);
    EXPECT_EQ(seen["route"], c.route);
    EXPECT_EQ(seen["doc"], doc) << "navigate reloaded the page";
  }
  // No document was loaded meanwhile: every render came from the first one.
  for (const auto& r : h.reports()) {
    if (reportIs(r, "app", "route")) {
      EXPECT_EQ(r["doc"], doc) << r.dump();
    }
  }
}

// The navigate action is reachable by anyone on the session bus: it moves the page within the service
// only. A full or scheme-relative address does nothing; a path still works afterwards.
TEST_F(BridgeE2e, NavigateTakesOnlyAPathOnTheServiceHost) {
  h.openPage("/__e2e/pages/listen.html");
  const size_t mark = h.reportMark();
  const std::string page = "/__e2e/pages/roundtrip.html";
  for (const auto& refused :
       {h.altURL(page), h.serviceURL(page), "//localhost:" + std::to_string(h.altPort()) + page,
        "/\\localhost:" + std::to_string(h.altPort()) + page, std::string("javascript:1")})
    h.navigate(refused);
  // Nothing may load: a refused address would load within a second or two.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto& reports = h.reports();
    for (size_t i = mark; i < reports.size(); ++i)
      ASSERT_NE(reports[i].value("kind", ""), "loaded") << "navigate loaded " << reports[i].dump();
    std::this_thread::sleep_for(50ms);
  }

  h.navigate("/__e2e/pages/listen.html?again=1");
  const Json loaded = h.waitReport({{"kind", "loaded"}}, mark);
  EXPECT_EQ(loaded["href"], h.serviceURL("/__e2e/pages/listen.html?again=1"));
}

// Every sender here is refused, and its set_autostart must not have run. The last row is the control:
// the same page as the service's own top-level page is allowed, and the entry appears.
TEST_F(BridgeE2e, OnlyTheServicesTopFrameOverHttpsIsHeard) {
  const std::string page = "/__e2e/pages/origin.html";
  struct Case {
    std::string name;
    std::string url;     // what the app opens
    std::string sender;  // the page whose answers are checked
    bool shim;
    bool allowed;
  } cases[] = {
      {"another host", h.httpURL("127.0.0.1", page), h.httpURL("127.0.0.1", page), false, false},
      {"a sub-domain of the service host", h.httpURL("sub.localhost", page), h.httpURL("sub.localhost", page),
       false, false},
      // The shim installs (the host matches) but the protocol is not https.
      {"plain http on the service host", h.httpURL("localhost", page), h.httpURL("localhost", page), true,
       false},
      {"a same-origin iframe", "/__e2e/pages/frames.html?child=" + page, h.serviceURL(page), false, false},
      {"a cross-origin iframe", "/__e2e/pages/frames.html?child=" + h.altURL(page), h.altURL(page), false,
       false},
      // The shim installs (the host matches) but the port is another.
      {"another port of the service host", h.altURL(page), h.altURL(page), true, false},
      {"the service's own page", page, h.serviceURL(page), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = h.reportMark();
    h.openPage(c.url);
    auto answers =
        h.waitReport([&](const Json& r) { return reportIs(r, "origin", "answers") && r["href"] == c.sender; },
                     "the answers of " + c.sender, mark);
    EXPECT_EQ(answers["shim"], c.shim);
    Json expected = c.allowed ? Json{{"ok", true}, {"type", "undefined"}, {"value", nullptr}}
                              : Json{{"ok", false}, {"error", "Not allowed"}};
    EXPECT_EQ(answers["direct"], expected);
    if (c.shim) {
      EXPECT_EQ(answers["viaShim"], expected);
    }
    EXPECT_EQ(fs::exists(h.autostartFile()), c.allowed) << h.autostartFile();
  }
}

TEST_F(BridgeE2e, LoginTokenSurvivesARestartInTheKeyring) {
  h.openPage("/__e2e/pages/login.html?save=1");
  auto saved = h.waitReport({{"page", "login"}, {"kind", "login"}});
  const std::string token = saved["token"];
  EXPECT_EQ(saved["saved"], (Json{{"ok", true}, {"type", "undefined"}, {"value", nullptr}}));
  EXPECT_EQ(saved["loaded"]["value"], token);

  h.restartApp();
  size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/login.html");
  auto loaded = h.waitReport({{"page", "login"}, {"kind", "login"}}, mark);
  EXPECT_EQ(loaded["loaded"], (Json{{"ok", true}, {"type", "string"}, {"value", token}}));

  // The keyring answered, so the token lives only there (encrypted): no file of the app holds it,
  // nor does the app's log.
  EXPECT_FALSE(fs::exists(h.appDataDir() / "login.json"));
  for (const auto& entry : fs::recursive_directory_iterator(h.home())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find(token), std::string::npos) << entry.path();
  }
  EXPECT_EQ(h.appLog().find(token), std::string::npos);
}

}  // namespace
}  // namespace lw::e2e
