// Panels: the name and path rules, the page's coordinates against the window system's, frames that
// would lose the window, and open_panel / panel_layout against fake windows.
#include "bridge/panels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bridge/command_table.h"
#include "bridge/web_host.h"
#include "bridge/web_hosts.h"
#include "fakes.h"
#include "hub/mac_hub.h"
#include "support/bridge_error.h"
#include "support/manual_loop.h"
#include "support/service_address.h"

namespace lw {

// GoogleTest finds PrintTo through the namespace of the argument's type, so both overloads stay
// outside the unnamed namespace below. Without them a failed comparison would print raw bytes
// instead of coordinates.
void PrintTo(const ScreenRect& r, std::ostream* os) {
  *os << "{" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << "}";
}
void PrintTo(const PanelFrame& f, std::ostream* os) {
  *os << "{" << f.x << ", " << f.y << ", " << f.width << " x " << f.height << "}";
}

namespace {

using testing::FakePanelWindow;

// The count is in copies of the piece, not in bytes: 24 copies of the three-byte decomposed é make
// 72 bytes. Zero copies give an empty string.
std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(PanelRules, Names) {
  const std::string eAcuteDecomposed = "e\xCC\x81";  // e + U+0301
  struct Case {
    std::string name;
    bool ok;
  };
  // Some literals are split in two because a hex escape swallows each hex digit that follows it:
  // "\xA9cran2" would read the c as part of the escape. The name with a zero byte is built with an
  // explicit length of 3, since a plain literal would stop at the "a" and test a valid name
  // instead.
  const Case cases[] = {
      {"Pit-Wall", true},
      {eAcuteDecomposed + "cran2", true},
      {"\xC3\xA9"
       "cran2",
       true},
      {repeat("a", 24), true},
      {repeat("a", 25), false},
      {repeat(eAcuteDecomposed, 24), true},  // 48 code points, 24 characters
      {repeat(eAcuteDecomposed, 25), false},
      {"live", true},
      {"-", true},
      {"\xD9\xA1\xD9\xA2", true},  // Arabic-Indic digits (Nd)
      {"\xE2\x85\xAB", true},      // Roman numeral twelve (Nl)
      {"\xC2\xBD", true},          // vulgar fraction one half (No)
      {"\xE7\x94\xBB\xE9\x9D\xA2", true},
      {"", false},
      {"pit wall", false},
      {"pit/wall", false},
      {"pit_wall", false},
      {"pit.wall", false},
      {"-\xCC\x81", false},         // a combining mark on "-" is no longer "-"
      {"\xF0\x9F\x8F\x81", false},  // chequered flag emoji
      {"a\xE2\x80\x8B"
       "b",
       false},  // zero-width space
      {std::string("a\0b", 3), false},
      {"car\xFF", false},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(isValidPanelName(c.name), c.ok) << c.name;
}

TEST(PanelRules, Paths) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The prefix must be exactly "/s/", lower case and at the very start, though nothing has to
  // follow it. Two dots or two slashes in a row are refused wherever they stand, even inside a
  // segment as in "a..b", while a query and a fragment pass.
  const Case cases[] = {
      {"/s/123", true},     {"/s/a-b?x=1#y", true}, {"/s/", true},      {"/s/../x", false}, {"/s//x", false},
      {"/sessions", false}, {"s/1", false},         {"/s/a..b", false}, {"/s/x//", false},  {"", false},
      {"/S/1", false},      {"//s/1", false},       {" /s/1", false},   {"/s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidPanelPath(c.path), c.ok) << c.path;
}

// Two monitors in the window system's coordinates: the primary on the right, another left of it and
// reaching lower; or the primary below another.
const std::vector<Monitor> kLeftOfPrimary = {
    {{1280, 0, 1920, 1080}, {1280, 0, 1920, 1080}, true},
    {{0, 0, 1280, 1200}, {0, 0, 1280, 1200}, false},
};
// Here the primary is listed second, so code that simply took the first monitor would fail. In the
// list above the primary comes first, which the test with the marks removed relies on.
const std::vector<Monitor> kAbovePrimary = {
    {{0, 0, 2560, 1440}, {0, 0, 2560, 1440}, false},
    {{320, 1440, 1920, 1080}, {320, 1440, 1920, 1080}, true},
};

// The page counts from the primary's lower left corner with y going up, and the window system from
// the top left with y going down. So page x is screen x minus the primary's x, and page y is the
// primary's bottom edge minus the rectangle's bottom edge. On the monitor left of the primary,
// {100, 50, 800, 600} gives x = 100 - 1280 = -1180 and y = 1080 - (50 + 600) = 430.
TEST(PanelCoordinates, BothWaysWithSeveralMonitors) {
  struct Case {
    const char* what;
    const std::vector<Monitor>* monitors;
    ScreenRect screen;
    PanelFrame page;
  };
  const Case cases[] = {
      {"on the primary, at its lower left", &kLeftOfPrimary, {1280, 480, 800, 600}, {0, 0, 800, 600}},
      {"on the primary, at its top", &kLeftOfPrimary, {1380, 0, 800, 600}, {100, 480, 800, 600}},
      {"on the monitor left of it", &kLeftOfPrimary, {100, 50, 800, 600}, {-1180, 430, 800, 600}},
      {"below the primary's bottom edge", &kLeftOfPrimary, {0, 1100, 640, 100}, {-1280, -120, 640, 100}},
      {"on the primary below the other", &kAbovePrimary, {320, 1440, 1920, 1080}, {0, 0, 1920, 1080}},
      {"on the monitor above it", &kAbovePrimary, {200, 100, 800, 600}, {-120, 1820, 800, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both directions are checked against the same pair, so an error that cancels itself out over
    // a round trip still shows.
    EXPECT_EQ(fromScreen(c.screen, *c.monitors), c.page);
    EXPECT_EQ(toScreen(c.page, *c.monitors), c.screen);
  }
}

TEST(PanelCoordinates, ThePrimaryIsTheMarkedOneElseTheFirst) {
  std::vector<Monitor> unmarked = kLeftOfPrimary;
  // With no mark left, the first entry has to be chosen, which in this list is the monitor at x =
  // 1280.
  for (auto& m : unmarked) m.primary = false;
  EXPECT_EQ(primaryMonitor(unmarked)->geometry, (ScreenRect{1280, 0, 1920, 1080}));
  EXPECT_EQ(primaryMonitor(kAbovePrimary)->geometry, (ScreenRect{320, 1440, 1920, 1080}));
  EXPECT_FALSE(primaryMonitor({}));
  // Without monitors the numbers still convert, around an empty primary at the origin.
  EXPECT_EQ(toScreen({10, 20, 30, 40}, {}), (ScreenRect{10, -60, 30, 40}));
}

TEST(PanelCoordinates, FractionsRoundAndNonFiniteNumbersGiveNothing) {
  const std::vector<Monitor> one = {{{0, 0, 1000, 800}, {0, 0, 1000, 800}, true}};
  // The top edge is 800 - 20.6 - 200.2 = 579.2, which rounds to 579. The width of 300.5 is a half
  // and goes up to 301.
  EXPECT_EQ(toScreen({10.4, 20.6, 300.5, 200.2}, one), (ScreenRect{10, 579, 301, 200}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The bad value sits in a different field each time, so a check that left out one of the four
  // numbers would be caught.
  for (const PanelFrame& frame : {PanelFrame{nan, 0, 100, 100}, PanelFrame{0, inf, 100, 100},
                                  PanelFrame{0, 0, -inf, 100}, PanelFrame{0, 0, 100, nan}})
    EXPECT_FALSE(toScreen(frame, one));
  // Numbers far beyond any screen stay in range instead of overflowing.
  const auto huge = toScreen({1e300, -1e300, 1e300, 1e300}, one);
  // This has to be an ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(huge);
  EXPECT_GT(huge->width, 0);
}

TEST(PanelReach, AFrameOnTheMonitorsIsKeptExactly) {
  // The last rectangle spans x from 1000 to 1600 across the seam at 1280. Each part lies on a
  // monitor, so it is not pulled onto a single one.
  for (const ScreenRect& rect : {ScreenRect{1280, 0, 1920, 1080}, ScreenRect{100, 50, 800, 600},
                                 // across both monitors, wholly on them
                                 ScreenRect{1000, 100, 600, 400}}) {
    EXPECT_EQ(keepReachable(rect, kLeftOfPrimary), rect);
  }
}

TEST(PanelReach, HostileFramesEndOnAMonitorAtAUsableSize) {
  struct Case {
    const char* what;
    ScreenRect asked;
    ScreenRect expected;
  };
  // A frame that has to move goes just far enough. Far right: x = 3200 - 800 = 2400, with y kept
  // at 100. Below the primary: y = 1080 - 300 = 780, although the monitor beside it reaches down
  // to 1200. The huge frame covers 1920 × 1080 = 2,073,600 pixels of the primary against 1280 ×
  // 1200 = 1,536,000 of the other, so it takes the primary's size and place.
  const Case cases[] = {
      {"far right of every monitor", {90000, 100, 800, 600}, {2400, 100, 800, 600}},
      {"far above and left", {-50000, -50000, 800, 600}, {0, 0, 800, 600}},
      {"below the shorter primary, beside the taller monitor", {1500, 1150, 400, 300}, {1500, 780, 400, 300}},
      {"huge: onto the monitor it covers most", {0, 0, 10000000, 10000000}, {1280, 0, 1920, 1080}},
      {"negative size", {200, 200, -500, -1}, {200, 200, kMinimumPanelWidth, kMinimumPanelHeight}},
      {"zero size far away",
       {-9999, 99999, 0, 0},
       {0, 1200 - kMinimumPanelHeight, kMinimumPanelWidth, kMinimumPanelHeight}},
      {"half off the primary's right edge", {3000, 300, 400, 300}, {2800, 300, 400, 300}},
      {"the gap below the primary, in the middle", {2000, 1100, 300, 200}, {2000, 880, 300, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScreenRect kept = keepReachable(c.asked, kLeftOfPrimary);
    EXPECT_EQ(kept, c.expected);
    // Always wholly on one monitor.
    bool onOne = false;
    // This restates the rule without the expected numbers: some one work area must hold all four
    // edges, so a mistyped expectation cannot hide a window that hangs over an edge.
    for (const auto& m : kLeftOfPrimary) {
      const auto& a = m.workarea;
      onOne = onOne || (kept.x >= a.x && kept.y >= a.y && kept.x + kept.width <= a.x + a.width &&
                        kept.y + kept.height <= a.y + a.height);
    }
    EXPECT_TRUE(onOne);
  }
}

TEST(PanelReach, TheTitleBarAllowanceKeepsRoomAboveAContentArea) {
  const std::vector<Monitor> one = {{{0, 0, 1280, 800}, {0, 0, 1280, 800}, true}};
  // The default content rectangle on a 1280 × 800 screen starts above its top edge.
  const auto content = toScreen(kDefaultPanelFrame, one);
  // The conversion yields an optional, which is empty for non-finite input, so it is checked
  // before it is read.
  ASSERT_TRUE(content);
  // The top edge is 800 - 120 - 720 = -40. The next check moves it down to the allowance with the
  // height still 720, which fits as long as the allowance is at most 80.
  EXPECT_EQ(*content, (ScreenRect{120, -40, 1100, 720}));
  EXPECT_EQ(keepReachable(*content, one, kTitleBarAllowance),
            (ScreenRect{120, kTitleBarAllowance, 1100, 720}));
  // A content area flush with the top edge is moved down by the allowance; one below it stays.
  EXPECT_EQ(keepReachable({10, 0, 400, 300}, one, 32), (ScreenRect{10, 32, 400, 300}));
  EXPECT_EQ(keepReachable({10, 40, 400, 300}, one, 32), (ScreenRect{10, 40, 400, 300}));
  // Taller than the screen allows: shrunk to fit below the allowance.
  EXPECT_EQ(keepReachable({10, 40, 400, 2000}, one, 32), (ScreenRect{10, 32, 400, 768}));
  // The work area counts, not the whole monitor.
  const std::vector<Monitor> docked = {{{0, 0, 1280, 800}, {0, 28, 1280, 772}, true}};
  // The work area starts at y = 28, so a top edge at 10 moves to 28. With no allowance passed,
  // nothing is added to that.
  EXPECT_EQ(keepReachable({10, 10, 400, 300}, docked), (ScreenRect{10, 28, 400, 300}));
}

// Runs the panel commands through the command table against fake windows and web views, so a test
// sees what the page would get back as well as what happened to the windows.
class PanelTest : public ::testing::Test {
 protected:
  PanelTest() {
    // The service address outlives a single test, so the constructor pins it to the host the
    // expectations spell out and the destructor sets it back to LW_SERVICE_HOST for the tests that
    // follow.
    setServiceAddress({"lapwarden.app", std::nullopt});
    registerPanelCommands(table);
  }
  ~PanelTest() override { setServiceAddress({LW_SERVICE_HOST, std::nullopt}); }

  // Drives a command to its end on the manual loop and turns a BridgeError into a reply with its
  // message. Exceptions of other types pass through and fail the test.
  Reply run(const std::string& cmd, Json args = Json::object()) {
    try {
      return Reply{testing::finish(loop, table.run(cmd, std::move(args), hub)), std::nullopt};
    } catch (const BridgeError& e) {
      return Reply{NoValue{}, e.message};
    }
  }
  // std::get throws if the command failed or gave no value, so a broken layout fails the test here
  // rather than comparing as empty.
  Json layout() { return std::get<Json>(run("panel_layout").result); }
  // The index counts the windows that still exist, so it shifts once a closed one has been let go.
  // The pointer does not own the window and must not be used after that point.
  FakePanelWindow* window(std::size_t i) { return fakes.panelWindows.windows.at(i); }
  testing::FakeWebView* viewOf(FakePanelWindow* w) { return static_cast<testing::FakeWebView*>(w->view); }

  // Members are destroyed in reverse order, so the declaration order matters: the table and the
  // hub go first, while the fakes, the folder and the loop they were built on or run with still
  // exist.
  ManualLoop loop;
  testing::TempFolder folder;
  testing::FakePlatform fakes;
  MacHub hub{fakes.platform(), SettingsStore(folder / "settings.json")};
  CommandTable table;
};

TEST_F(PanelTest, ATitleIsComposedWhileTheNameStaysAsGiven) {
  const std::string decomposed = "e\u0301cran2";
  const auto reply = run("open_panel", {{"name", decomposed}, {"path", "/s/44"}});
  ASSERT_FALSE(reply.error) << *reply.error;
  ASSERT_EQ(fakes.panelWindows.windows.size(), 1u);
  EXPECT_EQ(window(0)->title, "Lapwarden \u00B7 \u00E9cran2");
  const Json listed = layout();
  ASSERT_EQ(listed.size(), 1u);
  // The name comes back byte for byte in its decomposed form, so the page can match it against
  // what it passed in. Only the title is composed.
  EXPECT_EQ(listed[0]["name"], decomposed);
}

TEST_F(PanelTest, ANewPanelGetsItsTitleTheDefaultRectangleAndTheServicePage) {
  EXPECT_EQ(layout(), Json::array());
  const auto reply = run("open_panel", {{"name", "live"}, {"path", "/s/123"}});
  ASSERT_FALSE(reply.error) << *reply.error;
  EXPECT_TRUE(std::holds_alternative<NoValue>(reply.result));
  ASSERT_EQ(fakes.panelWindows.windows.size(), 1u);
  auto* w = window(0);
  EXPECT_EQ(w->title, "Lapwarden \xC2\xB7 live");
  EXPECT_EQ(w->presents, 0);  // a new window is created shown and in front
  auto* view = viewOf(w);
  ASSERT_EQ(view->loads.size(), 1u);
  EXPECT_EQ(view->loads[0].base, "https://lapwarden.app");
  EXPECT_EQ(view->loads[0].reference, "/s/123");
  // The panel's view is a web host like the main one: the same shim, the bridge and the policy.
  EXPECT_EQ(view->config.userScript, pageShimSource("lapwarden.app", "window.fakeChannel.post"));
  EXPECT_TRUE(view->config.swipeNavigation);
  EXPECT_TRUE(view->onMessage);
  EXPECT_TRUE(view->onNavigation);
  // (120, 120) and 1100 × 720 on the 1920 × 1080 primary.
  EXPECT_EQ(w->outer, (ScreenRect{120, 1080 - 120 - 720, 1100, 720}));
  // Reading the window back reverses the conversion: its top is at 240, so y = 1080 - (240 + 720)
  // = 120, the number the default started from.
  EXPECT_EQ(layout(), Json::parse(R"([{"name":"live","x":120.0,"y":120.0,"w":1100.0,"h":720.0,
                                       "fullscreen":false}])"));
}

TEST_F(PanelTest, TheSameNameReTargetsTheSameWindowAndAFrameRoundTrips) {
  ASSERT_FALSE(run("open_panel", {{"name", "live"}, {"path", "/s/123"}, {"fullscreen", true}}).error);
  EXPECT_TRUE(window(0)->fullscreen);
  EXPECT_EQ(layout()[0]["fullscreen"], true);
  // Reset by hand, so that the fullscreen flag in the next call would show if it were applied to
  // the existing window.
  window(0)->fullscreen = false;

  const Json frame = {{"x", -40.0}, {"y", 300.0}, {"w", 640.0}, {"h", 480.0}};
  Json args = {{"name", "live"}, {"path", "/s/456"}, {"fullscreen", true}};
  args.update(frame);
  ASSERT_FALSE(run("open_panel", args).error);
  ASSERT_EQ(fakes.panelWindows.created, 1);
  auto* w = window(0);
  EXPECT_EQ(w->presents, 1);
  EXPECT_FALSE(w->fullscreen);  // not used for a panel that exists
  EXPECT_EQ(viewOf(w)->loads.back().reference, "/s/456");
  ASSERT_EQ(w->frames.size(), 1u);
  // Off the only monitor's left edge: moved onto it.
  EXPECT_EQ(w->frames[0], (ScreenRect{0, 1080 - 300 - 480, 640, 480}));
  const Json listed = layout();
  ASSERT_EQ(listed.size(), 1u);

  // What panel_layout reported, passed in again, puts the window exactly there.
  Json again = {{"name", "live"}, {"path", "/s/456"}};
  // The reported numbers are those of the corrected place, x = 0 rather than the -40 asked for, so
  // the second pass needs no correction and must land on the same rectangle.
  for (const char* key : {"x", "y", "w", "h"}) again[key] = listed[0][key];
  ASSERT_FALSE(run("open_panel", again).error);
  EXPECT_EQ(w->frames.back(), w->frames.front());
  EXPECT_EQ(layout(), listed);
}

TEST_F(PanelTest, AFrameFromTheMonitorLeftOfThePrimaryRoundTrips) {
  fakes.panelWindows.screens = kLeftOfPrimary;
  ASSERT_FALSE(run("open_panel", {{"name", "a"}, {"path", "/s/1"}}).error);
  // On the screen this is x = 1280 - 1180 = 100 and y = 1080 - 430 - 600 = 50. The negative x is a
  // real place on the left monitor, so it must not be pulled to the primary's edge.
  const Json frame = {{"name", "a"}, {"path", "/s/1"}, {"x", -1180.0},
                      {"y", 430.0},  {"w", 800.0},     {"h", 600.0}};
  ASSERT_FALSE(run("open_panel", frame).error);
  EXPECT_EQ(window(0)->outer, (ScreenRect{100, 50, 800, 600}));
  const Json listed = layout()[0];
  for (const char* key : {"x", "y", "w", "h"}) EXPECT_EQ(listed[key], frame[key]) << key;
}

TEST_F(PanelTest, ANewPanelUsesTheFrameAsItsContentRectangle) {
  ASSERT_FALSE(
      run("open_panel", {{"name", "w"}, {"path", "/s/1"}, {"x", 200}, {"y", 100}, {"w", 800}, {"h", 500}})
          .error);
  EXPECT_EQ(window(0)->outer, (ScreenRect{200, 1080 - 100 - 500, 800, 500}));
  // Three of the four numbers are no frame at all.
  ASSERT_FALSE(run("open_panel", {{"name", "v"}, {"path", "/s/1"}, {"x", 5}, {"y", 5}, {"w", 5}}).error);
  // With h missing, the other three numbers are ignored too and the default applies: y = 1080 -
  // 120 - 720 = 240.
  EXPECT_EQ(window(1)->outer, (ScreenRect{120, 240, 1100, 720}));
}

TEST_F(PanelTest, BadAddressesOpenNothing) {
  const Json cases[] = {
      Json::object(),
      {{"path", "/s/1"}},
      {{"name", "live"}},
      {{"name", "pit wall"}, {"path", "/s/1"}},
      {{"name", "a/b"}, {"path", "/s/1"}},
      {{"name", repeat("x", 25)}, {"path", "/s/1"}},
      {{"name", 7}, {"path", "/s/1"}},
      {{"name", "live"}, {"path", "/s/../x"}},
      {{"name", "live"}, {"path", "/s//x"}},
      {{"name", "live"}, {"path", "/sessions"}},
      {{"name", "live"}, {"path", "s/1"}},
      {{"name", "live"}, {"path", "https://evil.test/s/1"}},
  };
  for (const auto& args : cases) {
    const auto reply = run("open_panel", args);
    EXPECT_EQ(reply.error, std::optional<std::string>("Bad panel address")) << args.dump();
  }
  // No window and no web view was made even for a moment, so the address is checked before
  // anything is created.
  EXPECT_EQ(fakes.panelWindows.created, 0);
  EXPECT_EQ(fakes.webViews.created, 0);
}

TEST_F(PanelTest, HostileFramesGiveAReachableWindow) {
  const double big = 1e308;
  const Json frames[] = {
      {{"x", big}, {"y", big}, {"w", big}, {"h", big}},
      {{"x", -big}, {"y", -big}, {"w", -big}, {"h", -big}},
      {{"x", 50000}, {"y", -50000}, {"w", 800}, {"h", 600}},
      {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 0}},
  };
  int i = 0;
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.dump());
    // Each frame is used twice under one name: first for a new window, then for the window that
    // exists by then. The bounds are read after the second call, when the last window in the list
    // is still this panel's.
    for (bool existing : {false, true}) {
      Json args = {{"name", "p" + std::to_string(i)}, {"path", "/s/1"}};
      args.update(frame);
      ASSERT_FALSE(run("open_panel", args).error);
      if (!existing) continue;
      const ScreenRect r = fakes.panelWindows.windows.back()->outer;
      EXPECT_GE(r.x, 0);
      EXPECT_GE(r.y, 0);
      EXPECT_GE(r.width, kMinimumPanelWidth);
      EXPECT_GE(r.height, kMinimumPanelHeight);
      EXPECT_LE(r.x + r.width, 1920);
      EXPECT_LE(r.y + r.height, 1080);
    }
    ++i;
  }
  // Not-finite numbers (text the page can send without JSON.stringify) leave the window where it is.
  ASSERT_FALSE(run("open_panel", {{"name", "p0"}, {"path", "/s/1"}}).error);
  // Taken after a call without a frame, which must not move the window either. The infinity below
  // is put straight into the Json value, because dumping it to text would turn it into null.
  const ScreenRect before = window(0)->outer;
  const double inf = std::numeric_limits<double>::infinity();
  ASSERT_FALSE(
      run("open_panel", {{"name", "p0"}, {"path", "/s/2"}, {"x", inf}, {"y", 0}, {"w", 1}, {"h", 1}}).error);
  EXPECT_EQ(window(0)->outer, before);
}

TEST_F(PanelTest, ClosingAWindowRemovesItsPanelAndTheNameThenMakesAFreshOne) {
  ASSERT_FALSE(run("open_panel", {{"name", "live"}, {"path", "/s/1"}}).error);
  ASSERT_FALSE(run("open_panel", {{"name", "wall"}, {"path", "/s/2"}}).error);
  // Valid only until the loop runs below, when the closed window is let go.
  auto* live = window(0);
  live->close();
  // Gone from the list at once; the window and its view are let go on a later turn.
  ASSERT_EQ(webHosts(hub).panels.size(), 1u);
  EXPECT_EQ(layout()[0]["name"], "wall");
  loop.runUntilIdle();
  EXPECT_EQ(fakes.panelWindows.windows.size(), 1u);
  EXPECT_EQ(fakes.webViews.views.size(), 1u);

  // A second notice of the same close changes nothing; the name then opens a fresh window.
  auto* wall = window(0);
  wall->close();
  // Still a valid pointer, because the loop has not turned since the first close.
  wall->close();
  EXPECT_TRUE(webHosts(hub).panels.empty());
  ASSERT_FALSE(run("open_panel", {{"name", "wall"}, {"path", "/s/3"}}).error);
  // Counts each window made so far: live, the first wall and the fresh one. Only the last is left
  // at the end, as the command's run on the loop also lets the closed wall go.
  EXPECT_EQ(fakes.panelWindows.created, 3);
  auto* fresh = fakes.panelWindows.windows.back();
  EXPECT_EQ(webHosts(hub).panels.at("wall").first.get(), fresh);
  EXPECT_EQ(viewOf(fresh)->loads.back().reference, "/s/3");
  EXPECT_EQ(fakes.panelWindows.windows.size(), 1u);
}

TEST_F(PanelTest, EventsReachPanelsToo) {
  ASSERT_FALSE(run("open_panel", {{"name", "live"}, {"path", "/s/1"}}).error);
  hub.emit("open-uploads");
  for (auto* view : fakes.webViews.views)
    EXPECT_EQ(view->scripts.back(), emitScript("open-uploads", nullptr));
  // Opening one panel makes one view, so the second came with the event. The count also keeps the
  // loop above from passing over too few views.
  EXPECT_EQ(fakes.webViews.views.size(), 2u);
}

}  // namespace
}  // namespace lw
