// Panels opened by the page: one window per name, re-targeted by a later call, frames read back in the
// page's coordinates and passed in again, full screen, frames that would lose the window, and closing.
// Under Wayland a client can neither place its windows nor learn where they are: there the content's
// size is checked through AT-SPI, and the position read back is the one last asked for.
#include <sys/wait.h>

#include <array>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "atspi.h"
#include "harness.h"

namespace lw::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class PanelsE2e : public E2eTest {
 protected:
  // Runs the calls in the main view's page; returns each call's outcome. With `watch`, the page then keeps
  // reporting panel_layout whenever it changes.
  std::vector<Json> calls(const Json& list, bool watch = true) {
    char* escaped = g_uri_escape_string(list.dump().c_str(), nullptr, FALSE);
    std::string page = std::string("/__e2e/pages/calls.html?calls=") + escaped + (watch ? "&watch=1" : "");
    g_free(escaped);
    const size_t mark = h.reportMark();
    const Json loaded = h.openPage(page);
    layoutDoc_ = loaded["doc"];
    std::vector<Json> results;
    for (size_t i = 0; i < list.size(); ++i)
      results.push_back(h.waitReport({{"page", "calls"}, {"kind", "reply"}, {"i", i}, {"doc", loaded["doc"]}},
                                     mark)["result"]);
    return results;
  }

  // The first panel_layout the watching page reports from `since` on that satisfies `match`.
  Json waitLayout(const std::function<bool(const Json&)>& match, const std::string& what, size_t since = 0) {
    return h.waitReport(
        [&](const Json& r) {
          return r.value("page", "") == "calls" && r.value("kind", "") == "layout" &&
                 r["doc"] == layoutDoc_ && r["result"].value("ok", false) && match(r["result"]["value"]);
        },
        what, since)["result"]["value"];
  }

  Json lastLayout() {
    Json last;
    for (const auto& r : h.reports())
      if (r.value("page", "") == "calls" && r.value("kind", "") == "layout") last = r["result"];
    return last;
  }

  // The window's title (under Wayland, windows are known by their titles already).
  std::string windowName(const std::string& window) {
    if (onWayland()) return window;
    auto name = h.xdotool({"getwindowname", window});
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }

  // The client area of an X window in root coordinates, as the X server has it.
  std::array<int, 4> clientArea(const std::string& window) {
    const auto r = h.run({"xwininfo", "-id", window});
    std::istringstream in(r.out);
    std::array<int, 4> area{};
    for (std::string line; std::getline(in, line);) {
      auto value = [&](const char* key, int& into) {
        const auto at = line.find(key);
        if (at != std::string::npos) into = std::stoi(line.substr(at + std::string(key).size()));
      };
      value("Absolute upper-left X:", area[0]);
      value("Absolute upper-left Y:", area[1]);
      value("Width:", area[2]);
      value("Height:", area[3]);
    }
    return area;
  }

  // The client area once it is `expected`, or as it is after the wait.
  std::array<int, 4> waitClientArea(const std::string& window, const std::array<int, 4>& expected) {
    const auto deadline = Clock::now() + kWait;
    auto area = clientArea(window);
    while (area != expected && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      area = clientArea(window);
    }
    return area;
  }

  // The last of the `count` windows the app comes to ("" for none).
  std::string waitWindows(size_t count) {
    const auto windows = h.waitAppWindows(count);
    return windows.empty() ? "" : windows.back();
  }

  std::string panelWindow(const std::string& main) {
    for (const auto& w : h.appWindows())
      if (w != main) return w;
    return "";
  }

  // The visible window whose title is `title` (X11), or "".
  std::string panelTitled(const std::string& title) {
    for (const auto& w : h.appWindows())
      if (windowName(w) == title) return w;
    return "";
  }

  // As the user closes a window: under X11 through the window manager (`closeMessage`: the
  // _NET_CLOSE_WINDOW its frame's close button sends; else Alt+F4), under Wayland the close button GTK
  // draws in the title bar.
  void close(const std::string& window, bool closeMessage = false) {
    if (onWayland()) {
      atspi::press(h, window, "Close");
    } else if (closeMessage) {
      const auto r = h.run({std::string(LW_E2E_PEERS_DIR) + "/lw_x11_close", window});
      if (r.status != 0) throw std::runtime_error("lw_x11_close failed: " + r.err);
    } else {
      h.xdotool({"windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4"});
    }
  }

  // Under Wayland: the size of the view of the window's page, once it satisfies `match` (or as it is
  // after the wait).
  std::pair<int, int> waitPageSize(const std::string& window,
                                   const std::function<bool(std::pair<int, int>)>& match) {
    const auto deadline = Clock::now() + 10s;
    std::pair<int, int> size{};
    for (;;) {
      if (const auto page = atspi::pageSize(h, window)) size = *page;
      if (match(size) || Clock::now() > deadline) return size;
      std::this_thread::sleep_for(50ms);
    }
  }

  Json layoutDoc_;
};

const Json kNoValue = {{"ok", true}, {"type", "undefined"}, {"value", nullptr}};

bool sameFrame(const Json& a, const Json& b) {
  for (const char* key : {"x", "y", "w", "h"})
    if (a[key] != b[key]) return false;
  return true;
}

TEST_F(PanelsE2e, OneWindowPerNameReTargetedReadBackExactlyAndGoneWhenClosed) {
  const auto windows = h.appWindows();
  ASSERT_EQ(windows.size(), 1u);
  const std::string main = windows[0];

  size_t mark = h.reportMark();
  EXPECT_EQ(calls(Json::array({Json::array({"open_panel", {{"name", "live"}, {"path", "/s/123"}}})})),
            std::vector<Json>{kNoValue});
  waitWindows(2);
  const std::string panel = panelWindow(main);
  EXPECT_EQ(windowName(panel), "Lapwarden \u00B7 live");
  // The panel shows the service's page at that path, with the shim.
  const Json first = h.waitReport({{"page", "app"}, {"kind", "route"}, {"route", "/s/123"}}, mark);
  EXPECT_TRUE(first["shim"]);
  // Idle once its load has finished: a route change then happens in place.
  h.waitReport({{"page", "app"}, {"kind", "load"}, {"doc", first["doc"]}}, mark);
  const Json placed = waitLayout([](const Json& l) { return l.size() == 1; }, "the first layout");
  EXPECT_EQ(placed[0]["name"], "live");
  EXPECT_EQ(placed[0]["fullscreen"], false);
  if (onWayland()) {
    // The page gets the whole content size (GTK's decorations and their shadows are not counted); the
    // frame reads back at the default origin, its title bar above the content.
    EXPECT_EQ(waitPageSize(panel,
                           [](auto size) {
                             return size == std::pair<int, int>{1100, 720};
                           }),
              (std::pair<int, int>{1100, 720}));
    const Json sized = waitLayout([](const Json& l) { return l.size() == 1 && l[0]["w"] == 1100.0; },
                                  "the panel at its size");
    EXPECT_EQ(sized[0]["x"], 120.0);
    EXPECT_EQ(sized[0]["y"], 120.0);
    EXPECT_GT(sized[0]["h"].get<double>(), 720.0);
  } else {
    // The default content rectangle: its lower-left corner 120 from the screen's left and bottom edges.
    // The window manager places the window in steps (and frames it after it is mapped); the app
    // corrects what it did.
    EXPECT_EQ(waitClientArea(panel, {120, kScreenHeight - 120 - 720, 1100, 720}),
              (std::array<int, 4>{120, kScreenHeight - 120 - 720, 1100, 720}));
  }

  // The same name again: the same window, the page's route changed in place.
  mark = h.reportMark();
  EXPECT_EQ(calls(Json::array({Json::array({"open_panel", {{"name", "live"}, {"path", "/s/456"}}})})),
            std::vector<Json>{kNoValue});
  const Json second = h.waitReport({{"page", "app"}, {"kind", "route"}, {"route", "/s/456"}}, mark);
  EXPECT_EQ(second["doc"], first["doc"]);
  EXPECT_EQ(h.appWindows().size(), 2u);
  EXPECT_EQ(panelWindow(main), panel);

  // What panel_layout reports, passed in again, leaves the window exactly there; and a new frame is
  // reported back exactly as it was given.
  const Json before = waitLayout([](const Json& l) { return l.size() == 1; }, "the layout");
  const Json frames[] = {before[0], {{"x", 100.0}, {"y", 80.0}, {"w", 700.0}, {"h", 500.0}}};
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.dump());
    Json args = {{"name", "live"}, {"path", "/s/456"}};
    for (const char* key : {"x", "y", "w", "h"}) args[key] = frame[key];
    mark = h.reportMark();
    calls(Json::array({Json::array({"open_panel", args})}));
    const Json after = waitLayout([&](const Json& l) { return l.size() == 1 && sameFrame(l[0], frame); },
                                  "the frame " + frame.dump(), mark);
    EXPECT_EQ(after[0]["name"], "live");
  }
  if (onWayland()) {
    // The content is the frame less the title bar.
    const auto page = waitPageSize(panel, [](auto size) { return size.first == 700 && size.second < 500; });
    EXPECT_EQ(page.first, 700);
    EXPECT_LT(page.second, 500);
  } else {
    // In the window system (once the window manager has moved it): the outer frame's bottom edge is
    // y = 80 above the screen's bottom.
    std::array<int, 4> moved{};
    waitFor([&] {
      moved = clientArea(panel);
      return moved[0] >= 100 && moved[1] + moved[3] <= kScreenHeight - 80 && moved[2] < 700;
    });
    EXPECT_GE(moved[0], 100);
    EXPECT_LE(moved[1] + moved[3], kScreenHeight - 80);
    EXPECT_LT(moved[2], 700);
  }

  // Closing the window removes the panel; the name then opens a fresh one.
  mark = h.reportMark();
  close(panel);
  waitLayout([](const Json& l) { return l.empty(); }, "the closed panel to leave the layout", mark);
  // (A search while the panel's window is being destroyed can come back empty: only the wait's answer
  // counts.)
  EXPECT_EQ(waitWindows(1), main);
  calls(Json::array({Json::array({"open_panel", {{"name", "live"}, {"path", "/s/7"}}})}));
  waitWindows(2);
  waitLayout([](const Json& l) { return l.size() == 1 && l[0]["name"] == "live"; }, "the reopened panel");
}

TEST_F(PanelsE2e, FullScreenOnRequestAndHostileFramesStayOnTheScreen) {
  calls(
      Json::array({Json::array({"open_panel", {{"name", "full"}, {"path", "/s/9"}, {"fullscreen", true}}})}));
  const Json full = waitLayout([](const Json& l) { return l.size() == 1 && l[0]["fullscreen"] == true; },
                               "the panel in full screen");
  EXPECT_EQ(full[0]["name"], "full");

  const double big = 1e308;
  const Json hostile[] = {
      {{"x", big}, {"y", big}, {"w", big}, {"h", big}},
      {{"x", -big}, {"y", -big}, {"w", -big}, {"h", -big}},
      {{"x", 40000}, {"y", -40000}, {"w", 600}, {"h", 400}},
      {{"x", -5000}, {"y", 300}, {"w", 0}, {"h", 0}},
  };
  Json list = Json::array();
  int n = 0;
  for (const auto& frame : hostile) {
    // Each frame for a new panel, then again for the same panel.
    for (int twice = 0; twice < 2; ++twice) {
      Json args = {{"name", "p" + std::to_string(n)}, {"path", "/s/1"}};
      args.update(frame);
      list.push_back(Json::array({"open_panel", args}));
    }
    ++n;
  }
  for (const auto& result : calls(list)) EXPECT_EQ(result, kNoValue);
  const Json layout = waitLayout(
      [&](const Json& l) {
        if (l.size() != 1 + std::size(hostile)) return false;
        for (const auto& p : l) {
          if (p["name"] == "full") continue;
          const double x = p["x"], y = p["y"], w = p["w"], hgt = p["h"];
          if (x < 0 || y < 0 || w <= 0 || hgt <= 0 || x + w > kScreenWidth || y + hgt > kScreenHeight)
            return false;
        }
        return true;
      },
      "every panel on the screen: " + lastLayout().dump());
  EXPECT_EQ(layout.size(), 5u);
  // Judged on the wait's own reading: a second query may catch a window manager mid-change.
  EXPECT_TRUE(waitFor([&] { return h.appWindows().size() == 6u; })) << h.appWindows().size() << " windows";

  // Quitting with panels open ends cleanly.
  h.activateAction("quit");
  const int status = h.waitForAppExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(PanelsE2e, EveryPanelClosedThroughTheWindowSystemLeavesAndTheMainWindowComesBack) {
  const std::string main = waitWindows(1);
  // A name of 24 letters, one in full screen, and one with a decomposed accent.
  const std::string longest = "abcdefghijklmnopqrstuvwx";
  const std::string decomposed = "e\u0301cran2";
  calls(Json::array({
      Json::array({"open_panel", {{"name", longest}, {"path", "/s/43"}}}),
      Json::array({"open_panel", {{"name", "full"}, {"path", "/s/9"}, {"fullscreen", true}}}),
      Json::array({"open_panel", {{"name", decomposed}, {"path", "/s/44"}}}),
  }));
  waitLayout(
      [](const Json& l) {
        if (l.size() != 3) return false;
        for (const auto& p : l)
          if (p["name"] == "full" && p["fullscreen"] != true) return false;
        return true;
      },
      "three panels, one in full screen");
  waitWindows(4);

  // Every window closed as its close button does, the panels and then the main window. Each panel is
  // found by its title as people type it (a name given with a decomposed accent has the composed title
  // "écran2"), as a script or a pager finds a window: under X11 by the title's legacy property too.
  std::vector<std::string> panels;
  for (const auto& w : h.appWindows())
    if (w != main) panels.push_back(w);
  ASSERT_EQ(panels.size(), 3u);
  for (const std::string& title : {"Lapwarden \u00B7 " + longest, std::string("Lapwarden \u00B7 full"),
                                   std::string("Lapwarden \u00B7 \u00E9cran2")}) {
    SCOPED_TRACE(title);
    if (onWayland()) {
      EXPECT_TRUE(atspi::window(h, title)) << "no window titled so";
    } else {
      const auto found = h.run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
      EXPECT_EQ(found.status, 0) << found.err;
      const auto legacy = h.run({"xprop", "-id", panelTitled(title), "WM_NAME"});
      EXPECT_NE(legacy.out.find('"' + title + '"'), std::string::npos) << legacy.out;
    }
  }
  for (const auto& panel : panels) {
    SCOPED_TRACE(windowName(panel));
    // Under Wayland GTK draws no title bar in full screen, and only the keyboard leaves full screen
    // there: that panel stays open.
    if (onWayland() && windowName(panel) == "Lapwarden \u00B7 full") continue;
    close(panel, true);
  }
  const size_t remaining = onWayland() ? 1 : 0;
  const Json left = waitLayout([&](const Json& l) { return l.size() == remaining; }, "the panels to leave");
  if (remaining) {
    EXPECT_EQ(left[0]["name"], "full");
  } else {
    close(main, true);
    waitWindows(0);
    // A second launch brings the main window back: no panel shows.
    const auto r = h.run({appBinary()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(waitWindows(1), main);
  }
}

}  // namespace
}  // namespace lw::e2e
