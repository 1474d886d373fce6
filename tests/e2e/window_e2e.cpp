// Bringing the main window forward past focus-stealing prevention: a second launch hands the startup id
// (X11) or activation token (Wayland) it was started with to the window system.
#include <chrono>
#include <string>
#include <thread>

#include "atspi.h"
#include "harness.h"

namespace lw::e2e {
namespace {

using namespace std::chrono_literals;
using WindowE2e = E2eTest;

std::string startupIdOf(Harness& h, const std::string& window) {
  return h.run({"xprop", "-id", window, "_NET_STARTUP_ID"}, 5s).out;
}

TEST_F(WindowE2e, ASecondLaunchHandsItsStartupIdToTheWindowItBringsBack) {
  if (onWayland())
    GTEST_SKIP() << "X11's startup id on the window (_NET_STARTUP_ID); Wayland has its own test";
  const auto windows = h.appWindows();
  ASSERT_EQ(windows.size(), 1u);
  const std::string window = windows.front();
  h.xdotool({"windowminimize", "--sync", window});

  for (const std::string id : {"second-launch-1", "second-launch-2"}) {
    Env env = h.baseEnv();
    env["DESKTOP_STARTUP_ID"] = id;
    const auto launched = runProcess({LW_E2E_APP}, env);
    ASSERT_EQ(launched.status, 0) << launched.err;
    // The launch only asks the running app; it answers on its own loop.
    std::string property;
    waitFor([&] { return (property = startupIdOf(h, window)).find('"' + id + '"') != std::string::npos; });
    EXPECT_NE(property.find('"' + id + '"'), std::string::npos) << property;
    h.xdotool({"windowminimize", "--sync", window});
  }
}

TEST_F(WindowE2e, ASecondLaunchWithTheCompositorsTokenMakesTheWindowActive) {
  if (!onWayland())
    GTEST_SKIP() << "xdg-activation tokens are Wayland's; under X11 the startup id test covers it";
  // The compositor gives the focus only with a token: the window of a launch without one is not active.
  const auto shown = atspi::waitWindow(
      h, "Lapwarden", [](const atspi::Window& w) { return w.showing; }, "shown");
  ASSERT_FALSE(shown.active);

  // Launched again as a launcher does, with a token in XDG_ACTIVATION_TOKEN: the running app's window
  // comes forward; the same once it was closed.
  const std::string cases[] = {"shown", "closed"};
  for (const auto& state : cases) {
    SCOPED_TRACE("the window " + state);
    if (state == "closed") {
      atspi::press(h, "Lapwarden", "Close");
      atspi::waitHidden(h, "Lapwarden");
    }
    Env env = h.baseEnv();
    env["XDG_ACTIVATION_TOKEN"] = h.activationToken();
    const auto launched = runProcess({LW_E2E_APP}, env);
    ASSERT_EQ(launched.status, 0) << launched.err;
    atspi::waitWindow(
        h, "Lapwarden", [](const atspi::Window& w) { return w.showing && w.active; }, "shown and active");
  }
}

}  // namespace
}  // namespace lw::e2e
