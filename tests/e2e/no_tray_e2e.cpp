// The app where no tray shows it: the first close of its window says, once per profile, that it keeps
// running and how to quit; with a tray host nothing is said. And the keys a Linux user reaches for.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "atspi.h"
#include "harness.h"
#include "peers/peer_client.h"

namespace lw::e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kNotice = "Lapwarden is still running";

class WindowE2eBase : public E2eTest {
 protected:
  std::vector<std::string> waitWindows(size_t count) { return h.waitAppWindows(count); }
  void keys(const std::string& window, const std::string& combo) { h.sendKeys(window, {combo}); }
};

class NoTrayE2e : public WindowE2eBase {
 protected:
  NoTrayE2e() { launchApp = false; }

  void launch(const std::vector<std::string>& watcher) {
    h.startPeer("notification_peer", {records().string()});
    h.waitForBusName("org.freedesktop.Notifications");
    if (!watcher.empty() && watcher[0] == "none") {
    } else {
      h.startPeer("status_notifier_watcher", watcher);
      h.waitForBusName("org.kde.StatusNotifierWatcher");
    }
    h.launchApp();
  }

  // Closes the main window as a user does, then has the page post a notification. A close's notice is
  // posted while the close is handled, on the connection the page's later goes out on, so the notices
  // counted up to the page's are all there are.
  void closeMain() {
    // Under Wayland no key reaches the window from outside: the title bar's close button, as a user's click.
    if (onWayland())
      atspi::press(h, waitWindows(1)[0], "Close");
    else
      keys(waitWindows(1)[0], "alt+F4");
    waitWindows(0);
  }
  int closeAndCountNotices() {
    closeMain();
    const size_t before = peer::readRecords(records()).size();
    const size_t mark = h.reportMark();
    h.openPage("/__e2e/pages/notify.html");
    h.waitReport({{"page", "notify"}, {"kind", "notified"}}, mark);
    peer::waitRecord(
        records(), [](const Json& r) { return r.value("summary", "").starts_with("xxxx"); },
        "the page's notification", before, kWait, [this] { return h.appRunning(); });
    int notices = 0;
    for (const auto& record : peer::readRecords(records())) {
      if (record.value("summary", "").starts_with("xxxx")) break;
      if (record.value("summary", "") == kNotice) {
        ++notices;
        EXPECT_NE(record.value("body", "").find("Ctrl+Q"), std::string::npos) << record.dump();
      }
    }
    // Ready for the next close: what was recorded so far is out of the way.
    std::filesystem::resize_file(records(), 0);
    return notices;
  }

  void reopen() {
    h.activateAction("show-main");
    waitWindows(1);
  }
  std::filesystem::path records() const { return h.root() / "notifications.jsonl"; }
};

TEST_F(NoTrayE2e, WithoutAWatcherTheFirstCloseSaysItKeepsRunningOncePerProfile) {
  launch({"none"});
  EXPECT_EQ(closeAndCountNotices(), 1);
  reopen();
  EXPECT_EQ(closeAndCountNotices(), 0);
  h.restartApp();
  EXPECT_EQ(closeAndCountNotices(), 0);
  EXPECT_TRUE(h.appRunning());
  // Quietly: no tray is a normal desktop, not an error.
  EXPECT_EQ(h.appLog().find("CRITICAL"), std::string::npos) << h.appLog();
}

// With no notification server the notice is not seen, so it is not remembered: once a server runs, the
// next close gives it.
TEST_F(NoTrayE2e, WithoutANotificationServerTheNoticeComesAtTheNextClose) {
  h.launchApp();
  closeMain();
  constexpr const char* kNotTaken = "no notification server took the notice that the app keeps running";
  ASSERT_TRUE(waitFor([&] { return h.appLog().find(kNotTaken) != std::string::npos; })) << h.appLog();

  h.startPeer("notification_peer", {records().string()});
  h.waitForBusName("org.freedesktop.Notifications");
  reopen();
  EXPECT_EQ(closeAndCountNotices(), 1);
  reopen();
  EXPECT_EQ(closeAndCountNotices(), 0);
}

TEST_F(NoTrayE2e, AWatcherWithoutAHostIsNoTray) {
  launch({"--no-host"});
  EXPECT_EQ(closeAndCountNotices(), 1);
}

TEST_F(NoTrayE2e, NothingIsSaidWhileATrayShowsTheApp) {
  launch({});
  EXPECT_EQ(closeAndCountNotices(), 0);
  reopen();
  EXPECT_EQ(closeAndCountNotices(), 0);
}

class KeysE2e : public WindowE2eBase {
 protected:
  KeysE2e() { launchApp = false; }
  void SetUp() override {
    WindowE2eBase::SetUp();
    if (IsSkipped()) return;
    // Keys go to the window with the focus; under Wayland the compositor gives it with the launch's
    // token, as from a launcher.
    if (!onWayland()) {
      h.launchApp();
      return;
    }
    h.launchApp({.env = {{"XDG_ACTIVATION_TOKEN", h.activationToken()}}});
    atspi::waitWindow(
        h, "Lapwarden", [](const atspi::Window& w) { return w.showing && w.active; }, "shown and active");
  }
};

TEST_F(KeysE2e, LinuxKeysBesideTheMacsActOnTheMainPage) {
  const std::string main = waitWindows(1)[0];
  const auto route = [&](const std::string& path, size_t since) {
    h.waitReport({{"page", "app"}, {"kind", "route"}, {"route", path}}, since);
  };
  size_t mark = h.reportMark();
  h.navigate("/tracks");
  route("/tracks", mark);
  mark = h.reportMark();
  h.navigate("/sessions");
  route("/sessions", mark);

  // Back: Alt+Left, the Mac's Ctrl+[, and the mouse's back button, each one step.
  mark = h.reportMark();
  keys(main, "alt+Left");
  route("/tracks", mark);
  mark = h.reportMark();
  h.navigate("/live");
  route("/live", mark);
  mark = h.reportMark();
  keys(main, "ctrl+bracketleft");
  route("/tracks", mark);
  mark = h.reportMark();
  h.navigate("/live/wall");
  route("/live/wall", mark);
  mark = h.reportMark();
  h.clickButton(main, 8);
  route("/tracks", mark);
  const size_t afterBack = h.reportMark();
  h.navigate("/settings");
  route("/settings", afterBack);
  std::vector<std::string> routes;
  for (size_t i = mark; i < h.reports().size(); ++i)
    if (h.reports()[i].value("kind", "") == "route") routes.push_back(h.reports()[i]["route"]);
  EXPECT_EQ(routes, (std::vector<std::string>{"/tracks", "/settings"})) << "one step back per click";

  // Reload: F5 and the Mac's Ctrl+R, each a new document.
  std::set<std::string> docs;
  for (const std::string key : {"F5", "ctrl+r"}) {
    mark = h.reportMark();
    keys(main, key);
    docs.insert(h.waitReport({{"page", "app"}, {"kind", "load"}}, mark)["doc"].get<std::string>());
  }
  EXPECT_EQ(docs.size(), 2u);

  // The Mac's Shift+Ctrl+I asks the page to import.
  h.openPage("/__e2e/pages/listen.html");
  h.waitReport({{"page", "listen"}, {"kind", "listening"}});
  mark = h.reportMark();
  keys(main, "shift+ctrl+i");
  EXPECT_EQ(h.waitReport({{"page", "listen"}, {"kind", "event"}}, mark)["event"], "import-pick");

  // Ctrl+? shows the shortcuts window.
  keys(main, "ctrl+question");
  std::string shortcuts;
  if (onWayland()) {
    // It takes the focus as it opens, from the window that had it.
    atspi::waitWindow(
        h, "Keyboard Shortcuts", [](const atspi::Window& w) { return w.showing && w.active; },
        "shown and active");
    shortcuts = "Keyboard Shortcuts";
  } else {
    const auto deadline = Clock::now() + kWait;
    while ((shortcuts = h.run({"xdotool", "search", "--onlyvisible", "--name", "^Keyboard Shortcuts$"}).out)
               .empty()) {
      ASSERT_LT(Clock::now(), deadline) << "no shortcuts window";
      std::this_thread::sleep_for(50ms);
    }
    shortcuts = shortcuts.substr(0, shortcuts.find('\n'));
  }

  // Ctrl+Q quits, from there too.
  keys(shortcuts, "ctrl+q");
  EXPECT_EQ(h.waitForAppExit(), 0);
}

// Ctrl+W closes the window it is pressed in, as its close button does: a panel goes, the main window hides
// and the app keeps running.
TEST_F(KeysE2e, CtrlWClosesTheFocusedWindowAPanelOrTheMainWindow) {
  const std::string main = waitWindows(1)[0];
  const size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/calls.html?calls=" +
             urlEncode(Json::array({{"open_panel", {{"name", "live"}, {"path", "/s/1"}}}}).dump()));
  h.waitReport({{"page", "calls"}, {"kind", "done"}}, mark);
  const auto both = waitWindows(2);
  const std::string panel = both[0] == main ? both[1] : both[0];
  // Under Wayland the new panel takes the focus from the app's window that had it.
  if (onWayland())
    atspi::waitWindow(
        h, panel, [](const atspi::Window& w) { return w.showing && w.active; }, "shown and active");

  keys(panel, "ctrl+w");
  EXPECT_EQ(waitWindows(1), std::vector<std::string>{main});
  if (onWayland())
    atspi::waitWindow(
        h, main, [](const atspi::Window& w) { return w.showing && w.active; }, "shown and active");
  keys(main, "ctrl+w");
  waitWindows(0);
  EXPECT_TRUE(h.appRunning());
  // Hidden, not gone: it comes back with the same page.
  h.activateAction("show-main");
  EXPECT_EQ(waitWindows(1), std::vector<std::string>{main});
}

}  // namespace
}  // namespace lw::e2e
