// The harness on a machine it shares: with LW_E2E_FIRST_DISPLAY it leaves the X displays below that
// number to others and takes the first free one from there.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "harness.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;

bool displayTaken(int number) {
  return fs::exists("/tmp/.X" + std::to_string(number) + "-lock") ||
         fs::exists("/tmp/.X11-unix/X" + std::to_string(number));
}

class FirstDisplayE2e : public E2eTest {
 protected:
  FirstDisplayE2e() { launchApp = false; }

  void SetUp() override {
    if (onWayland()) GTEST_SKIP() << "X display numbers are an X11 matter";
    // A number well above the lowest free one, held by a server of someone else's.
    int lowest = 0;
    while (displayTaken(lowest)) ++lowest;
    first = lowest + 10;
    while (displayTaken(first)) ++first;
    log = fs::temp_directory_path() / ("lw-e2e-blocker-" + std::to_string(first) + ".log");
    blocker = spawnProcess("Xvfb", {{"Xvfb", ":" + std::to_string(first), "-nolisten", "tcp"},
                                    {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}},
                                    log});
    ASSERT_TRUE(waitFor([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(first)); }))
        << "the other server did not start: " << readText(log);
    if (const char* before = std::getenv("LW_E2E_FIRST_DISPLAY")) previous = before;
    ::setenv("LW_E2E_FIRST_DISPLAY", std::to_string(first).c_str(), 1);
    E2eTest::SetUp();
  }

  void TearDown() override {
    if (previous)
      ::setenv("LW_E2E_FIRST_DISPLAY", previous->c_str(), 1);
    else
      ::unsetenv("LW_E2E_FIRST_DISPLAY");
    blocker.reset();  // before the harness's teardown, which would take it for an orphan
    E2eTest::TearDown();
    std::error_code ec;
    fs::remove(log, ec);
  }

  int first = 0;
  fs::path log;
  std::unique_ptr<Process> blocker;
  std::optional<std::string> previous;
};

TEST_F(FirstDisplayE2e, TakesTheFirstFreeDisplayFromTheNumberGiven) {
  ASSERT_TRUE(blocker->running());
  ASSERT_EQ(h.display().front(), ':');
  const int taken = std::stoi(h.display().substr(1));
  EXPECT_GT(taken, first) << "the display below was free and is not the harness's to take";
  // And the app runs there.
  h.launchApp();
  EXPECT_TRUE(waitFor([&] { return h.appWindows().size() == 1; }));
}

}  // namespace
}  // namespace lw::e2e
