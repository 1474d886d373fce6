// The app's state files on a slow disk: every rename takes 1.5 s (strace delays the call), so when the
// app is told to end, the writes of the last changes are still on their way. Quit and SIGTERM must both
// leave the newest state of each file on disk, and no temporary file.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "kept_fixture.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;
using lw::testing::modeOf;

// Names in `folder` that a write cut short would leave: ".NAME.tmp-XXXXXX".
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& e : fs::directory_iterator(folder, error))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(e.path().filename());
  return found;
}

class DurabilityE2e : public E2eTest {
 protected:
  DurabilityE2e() { launchApp = false; }

  void SetUp() override {
    // A container may forbid tracing; the slow disk then cannot be made.
    if (std::system("strace -f -qq -o /dev/null -e trace=rename -e inject=rename:delay_enter=1 true "
                    ">/dev/null 2>&1") != 0)
      GTEST_SKIP() << "strace cannot trace here (ptrace not permitted?), so the slow disk cannot be made.";
    E2eTest::SetUp();
  }

  // The app under strace, every rename of it and its children held back 1.5 s.
  void launchOnASlowDisk(const Env& env = {}) {
    h.launchApp({.env = env,
                 .wrapper = {"strace", "-f", "-qq", "--seccomp-bpf", "-o",
                             (h.root() / "logs/strace.log").string(), "-e", "trace=rename", "-e",
                             "signal=none", "-e", "inject=rename:delay_enter=1500000", "--"}});
  }

  // The process strace runs: the app itself.
  pid_t appPid() {
    const pid_t tracer = h.app()->pid();
    const std::string children =
        readText("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
    std::istringstream in(children);
    pid_t pid = 0;
    in >> pid;
    if (pid <= 0) throw std::runtime_error("strace runs no app");
    return pid;
  }

  // Makes the last changes (kept preferences 3 then 9, card watch off then on) and waits until the app
  // has taken them; their writes are still on their way. With `keep`, keeps that video first.
  void changeEverything(const Json& keep = nullptr) {
    const size_t mark = h.reportMark();
    std::string page = "/__e2e/pages/changes.html";
    if (!keep.is_null()) page += "?keep=" + urlEncode(keep.dump());
    h.openPage(page);
    if (!keep.is_null()) {
      const Json kept = h.waitReport({{"page", "changes"}, {"kind", "kept"}}, mark, std::chrono::seconds(60));
      ASSERT_EQ(kept["result"]["ok"], true) << kept.dump();
    }
    h.waitReport({{"page", "changes"}, {"kind", "changed"}}, mark);
  }

  // A card with one video, picked through the chooser peer; the app on the slow disk. Returns the
  // video's file id.
  std::int64_t launchOnASlowDiskWithCard(const std::string& bytes) {
    offerCardWithVideo(h, "RACE0001.MP4", bytes);
    launchOnASlowDisk({{"GTK_USE_PORTAL", "1"}});
    return pickVideo(h, "RACE0001.MP4", std::chrono::seconds(60));
  }

  std::string newToken(std::int64_t size) { return newUploadToken(h, size); }

  void expectTheLastStateOnDisk() {
    const fs::path data = h.appDataDir();
    const fs::path config = h.configHome() / "Lapwarden";
    const Json kept = Json::parse(readText(data / "kept-videos.json"), nullptr, false);
    ASSERT_TRUE(kept.is_object()) << "no readable kept-videos.json";
    EXPECT_EQ(kept["prefs"]["keep_days"], 9) << kept.dump();
    const Json settings = Json::parse(readText(config / "settings.json"), nullptr, false);
    ASSERT_TRUE(settings.is_object()) << "no readable settings.json";
    EXPECT_EQ(settings.value("watch", false), true) << settings.dump();
    EXPECT_EQ(temporaries(data), std::vector<std::string>{});
    EXPECT_EQ(temporaries(config), std::vector<std::string>{});
    // It holds upload tokens: the user's alone.
    EXPECT_EQ(modeOf(data / "kept-videos.json"), 0600u);
    EXPECT_EQ(modeOf(data), 0700u);
    // The slow disk really was in the way: renames were held back.
    EXPECT_NE(readText(h.root() / "logs/strace.log").find("(DELAYED)"), std::string::npos);
  }
};

TEST_F(DurabilityE2e, QuitFromTheMenuWritesTheLastChangesFirst) {
  launchOnASlowDisk();
  changeEverything();
  h.activateAction("quit");
  EXPECT_EQ(h.waitForAppExit(std::chrono::seconds(60)), 0);
  expectTheLastStateOnDisk();
}

// The keep's reply comes once the state file lists the video; quitting right after it keeps both the
// video and the changes behind it.
TEST_F(DurabilityE2e, AVideoKeptJustBeforeQuittingIsListedWithItsBytes) {
  std::string bytes(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 1000);
  const std::int64_t id = launchOnASlowDiskWithCard(bytes);
  changeEverything({{"id", id}, {"vid", "lap7"}, {"sid", "s1"}, {"token", newToken(bytes.size())}});
  h.activateAction("quit");
  EXPECT_EQ(h.waitForAppExit(std::chrono::seconds(60)), 0);
  expectTheLastStateOnDisk();
  const Json kept = Json::parse(readText(h.appDataDir() / "kept-videos.json"), nullptr, false);
  ASSERT_EQ(kept["items"].size(), 1u) << kept.dump();
  EXPECT_EQ(kept["items"][0]["vid"], "lap7");
  const fs::path videos = h.home() / "Videos/Lapwarden";
  EXPECT_EQ(readText(videos / kept["items"][0]["file"].get<std::string>()), bytes);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(videos)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  // The copy's own folder stays, empty.
  EXPECT_EQ(files, (std::vector<std::string>{".keeping", "lap7.mp4"}));
  EXPECT_TRUE(fs::is_empty(videos / ".keeping"));
}

// A reply means the state is on disk: killed the moment the page hears the keep succeeded, the app
// leaves a state file that lists the video, and the next launch keeps it.
TEST_F(DurabilityE2e, AVideoWhoseKeepRepliedSurvivesAKillRightAfterTheReply) {
  std::string bytes(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 777);
  const std::int64_t id = launchOnASlowDiskWithCard(bytes);
  const Json keep = {{"id", id}, {"vid", "lap8"}, {"sid", "s1"}, {"token", newToken(bytes.size())}};
  const size_t mark = h.reportMark();
  h.openPage("/__e2e/pages/changes.html?keep=" + urlEncode(keep.dump()));
  const Json kept = h.waitReport({{"page", "changes"}, {"kind", "kept"}}, mark, std::chrono::seconds(60));
  ASSERT_EQ(kept["result"]["ok"], true) << kept.dump();
  ::kill(appPid(), SIGKILL);
  h.waitForAppExit(std::chrono::seconds(60));

  const fs::path videos = h.home() / "Videos/Lapwarden";
  auto listed = [&] {
    const Json state = Json::parse(readText(h.appDataDir() / "kept-videos.json"), nullptr, false);
    return state.is_object() && state["items"].size() == 1 && state["items"][0]["vid"] == "lap8";
  };
  ASSERT_TRUE(listed()) << readText(h.appDataDir() / "kept-videos.json");
  EXPECT_EQ(readText(videos / "lap8.mp4"), bytes);
  h.launchApp();
  h.stopApp();
  EXPECT_TRUE(listed());
  EXPECT_EQ(readText(videos / "lap8.mp4"), bytes) << "the next launch keeps the copy the state file lists";
}

TEST_F(DurabilityE2e, SigtermWritesTheLastChangesFirst) {
  launchOnASlowDisk();
  changeEverything();
  ASSERT_EQ(::kill(appPid(), SIGTERM), 0);
  EXPECT_EQ(h.waitForAppExit(std::chrono::seconds(60)), 0);
  expectTheLastStateOnDisk();
}

}  // namespace
}  // namespace lw::e2e
