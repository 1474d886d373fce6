// Bringing the main window forward past focus-stealing prevention: a second launch hands the startup id
// it was started with to the window system.
#include <chrono>
#include <string>
#include <thread>

#include "harness.h"

namespace lw::e2e {
namespace {

using namespace std::chrono_literals;
using WindowE2e = E2eTest;

std::string startupIdOf(Harness& h, const std::string& window) {
  return h.run({"xprop", "-id", window, "_NET_STARTUP_ID"}, 5s).out;
}

TEST_F(WindowE2e, ASecondLaunchHandsItsStartupIdToTheWindowItBringsBack) {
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

}  // namespace
}  // namespace lw::e2e
