// What leaves the app's web view for the default browser, the page's script dialogs answered from the
// keyboard, and its file input through the native chooser.
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "atspi.h"
#include "harness.h"
#include "peers/peer_client.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string escaped(const std::string& text) {
  char* e = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out(e);
  g_free(e);
  return out;
}

// The app's one visible window, once it shows.
std::string onlyWindow(Harness& h) { return h.waitAppWindows(1)[0]; }

// A user's click on the page of the app's one window (which fills it with its target): the pointer under
// X11; under Wayland, where nothing outside the compositor moves it, the target's action through AT-SPI.
// `window` is that window when the caller found it already (a tooltip may have shown beside it since).
void clickPage(Harness& h, const std::string& window = {}) {
  const std::string target = window.empty() ? onlyWindow(h) : window;
  if (onWayland())
    atspi::pressInPage(h, target);
  else
    h.xdotool({"mousemove", "--window", target, "300", "300", "click", "1"});
}

// A visible window of the app that is not among `known`.
std::string newWindow(Harness& h, const std::set<std::string>& known) {
  const auto deadline = Clock::now() + kWait;
  for (;;) {
    for (const auto& w : h.appWindows())
      if (!known.count(w)) return w;
    if (Clock::now() > deadline) throw std::runtime_error("no new window of the app showed");
    std::this_thread::sleep_for(50ms);
  }
}

// The default browser of the test's session: a desktop entry for http and https whose program writes each
// URL it is given as one line of a file.
class LeaveE2e : public E2eTest {
 protected:
  LeaveE2e() { launchApp = false; }

  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped()) return;
    const fs::path program = h.root() / "record-url";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    fs::create_directories(h.dataHome() / "applications");
    std::ofstream(h.dataHome() / "applications/lw-e2e-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" << program.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(h.configHome() / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=lw-e2e-browser.desktop\n"
           "x-scheme-handler/https=lw-e2e-browser.desktop\n";
    h.launchApp();
  }

  fs::path opened() const { return h.root() / "opened.txt"; }

  // The URLs the browser was given so far, waiting until there are `count`.
  std::vector<std::string> waitOpened(size_t count) {
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      auto got = lines(readText(opened()));
      if (got.size() >= count || Clock::now() > deadline) return got;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Opens leave.html for `how` and `to`, clicks it like a user, and returns its document's "still" report
  // (or the next page's "loaded" report when `stays` is false).
  Json click(const std::string& how, const std::string& to, bool stays) {
    const std::string page = "/__e2e/pages/leave.html?how=" + how + "&to=" + escaped(to);
    const Json loaded = h.openPage(page);
    const size_t mark = h.reportMark();
    clickPage(h);
    if (stays) {
      return h.waitReport({{"page", "leave"}, {"kind", "still"}, {"doc", loaded["doc"]}}, mark);
    }
    return h.waitReport({{"kind", "loaded"}, {"href", h.serviceURL(to)}}, mark);
  }
};

TEST_F(LeaveE2e, LinksElsewhereAndNewWindowsGoToTheDefaultBrowserWhileTheViewStays) {
  struct Case {
    std::string what, how, to;
  } cases[] = {
      {"a link to another host", "link", "https://elsewhere.example/lap?id=7&x=%22y%22"},
      {"a _blank link to another host", "blank", "http://other.example:8080/page"},
      {"a link to another port of the service host", "link", h.altURL("/__e2e/pages/roundtrip.html")},
      {"window.open of another host", "open", "https://elsewhere.example/open"},
      {"window.open of the service's own page", "open", h.serviceURL("/sessions")},
      // Allowed as a navigation, then refused as a window: opened once, by the new-window request.
      {"a _blank link to the service's own page", "blank", h.serviceURL("/tracks")},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json still = click(c.how, c.to, true);
    expected.push_back(c.to);
    EXPECT_EQ(waitOpened(expected.size()), expected);
    EXPECT_EQ(still["href"], h.serviceURL("/__e2e/pages/leave.html?how=" + c.how + "&to=" + escaped(c.to)));
  }
  // A link to a page of the service stays in the app and opens nothing.
  click("link", "/__e2e/pages/leave.html?how=open&to=nowhere", false);
  EXPECT_EQ(waitOpened(expected.size()), expected);
  EXPECT_EQ(h.appWindows().size(), 1u) << "a page opened an in-app window";
}

using DialogsE2e = E2eTest;

TEST_F(DialogsE2e, ConfirmPromptAndAlertAreAnsweredFromTheKeyboard) {
  const std::string main = onlyWindow(h);
  h.openPage("/__e2e/pages/dialogs.html");
  // Under X11 from the keyboard; under Wayland (no input from outside the compositor) as assistive
  // technology answers: the field's text, then a button.
  struct Step {
    std::vector<std::vector<std::string>> keys;  // xdotool commands, in order
    std::optional<std::string> text;             // through AT-SPI
    std::string button;
    Json value;
  } steps[] = {
      {{{"key", "Return"}}, {}, "OK", true},
      {{{"key", "Escape"}}, {}, "Cancel", false},
      {{{"key", "Return"}}, {}, "OK", "Lap 1"},
      {{{"key", "ctrl+a"}, {"type", "Pit in"}, {"key", "Return"}}, "Pit in", "OK", "Pit in"},
      {{{"key", "ctrl+a"}, {"key", "BackSpace"}, {"key", "Return"}}, "", "OK", ""},
      {{{"key", "Escape"}}, {}, "Cancel", nullptr},
      {{{"type", "typed"}, {"key", "Return"}}, "typed", "OK", "typed"},
      {{{"key", "Return"}}, {}, "OK", nullptr},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    h.waitReport({{"page", "dialogs"}, {"kind", "asking"}, {"i", i}});
    const std::string dialog = newWindow(h, {main});
    if (onWayland()) {
      if (steps[i].text) atspi::setText(h, dialog, *steps[i].text);
      atspi::press(h, dialog, steps[i].button);
    } else {
      h.xdotool({"windowactivate", "--sync", dialog});
      for (auto keys : steps[i].keys) {
        keys.insert(keys.begin() + 1, "--clearmodifiers");
        h.xdotool(keys);
      }
    }
    const Json answer = h.waitReport({{"page", "dialogs"}, {"kind", "answer"}, {"i", i}});
    EXPECT_EQ(answer["value"], steps[i].value) << answer.dump();
    EXPECT_EQ(answer["isNull"], steps[i].value.is_null() && answer["type"] == "prompt") << answer.dump();
  }
  // Every dialog went away with its answer.
  EXPECT_EQ(onlyWindow(h), main);
}

class FileInputE2e : public E2eTest {
 protected:
  FileInputE2e() { launchApp = false; }
  fs::path portalRecord() const { return h.root() / "portal.jsonl"; }
};

TEST_F(FileInputE2e, TheChooserOpensFilesMultipleOnlyWhenTheInputAllowsIt) {
  const fs::path file = h.home() / "lap times.csv";
  std::ofstream(file) << "lap,time\n1,61.2\n";
  h.startPeer("portal_peer", {portalRecord().string(), file.string(), "cancel"});
  h.waitForBusName("org.freedesktop.portal.Desktop");
  h.launchApp({.env = {{"GTK_USE_PORTAL", "1"}}});

  // Found once: with the pointer resting on the input, a tooltip of the app may show beside it.
  const std::string main = onlyWindow(h);
  h.openPage("/__e2e/pages/file.html?multiple=1");
  size_t mark = h.reportMark();
  clickPage(h, main);
  const Json chosen = h.waitReport({{"page", "file"}, {"kind", "chosen"}}, mark);
  EXPECT_EQ(chosen["files"],
            (Json::array({{{"name", "lap times.csv"}, {"size", 16}, {"text", "lap,time\n1,61.2\n"}}})));

  h.openPage("/__e2e/pages/file.html");
  clickPage(h, main);
  // The second chooser is cancelled: the input keeps nothing and the page hears no change.
  const auto deadline = Clock::now() + kWait;
  while (peer::readRecords(portalRecord()).size() < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);

  const auto asked = peer::readRecords(portalRecord());
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["options"].value("multiple", false), true);
  EXPECT_EQ(asked[1]["options"].value("multiple", false), false);
  for (const auto& request : asked) EXPECT_EQ(request["options"].value("directory", false), false);
}

}  // namespace
}  // namespace lw::e2e
