// The app's state files on a slow disk: every rename takes 1.5 s (strace delays the call), so when the
// app is told to end, the writes of the last changes are still on their way. Quit and SIGTERM must both
// leave the newest state of each file on disk, and no temporary file.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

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

  // The app under strace, every rename of it and its children held back 1.5 s.
  void launchOnASlowDisk() {
    h.launchApp({.wrapper = {"strace", "-f", "-qq", "--seccomp-bpf", "-o",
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
  // has taken them; their writes are still on their way.
  void changeEverything() {
    const size_t mark = h.reportMark();
    h.openPage("/__e2e/pages/changes.html");
    h.waitReport({{"page", "changes"}, {"kind", "changed"}}, mark);
  }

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

TEST_F(DurabilityE2e, SigtermWritesTheLastChangesFirst) {
  launchOnASlowDisk();
  changeEverything();
  ASSERT_EQ(::kill(appPid(), SIGTERM), 0);
  EXPECT_EQ(h.waitForAppExit(std::chrono::seconds(60)), 0);
  expectTheLastStateOnDisk();
}

}  // namespace
}  // namespace lw::e2e
