// The kept library's files under hostile conditions: a process killed (SIGKILL) in the middle of its
// state-file saves, and a disk that fills up during a keep.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtk/glib_main_loop.h"
#include "kept/keep.h"
#include "kept/kept_library.h"
#include "loop_runner.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lw::testing::readText;
using testing::runFor;
using testing::runToEnd;

constexpr const char* kChildFolder = "LW_SAVE_CHILD_FOLDER";

Item itemNumber(int n) {
  Item item;
  item.vid = "v" + std::to_string(n);
  item.sid = "s";
  item.name = "RACE" + std::to_string(n) + ".MP4";
  item.size = 1000 + n;
  item.file = item.vid + ".mp4";
  item.token = "token-" + std::to_string(n);
  item.added = 1.7e9 + n;
  return item;
}

// A task without a value, as one runToEnd can wait for.
Task<bool> ended(Task<void> task) {
  co_await task;
  co_return true;
}

KeptPaths pathsIn(const fs::path& folder) {
  return KeptPaths{(folder / "videos").string(), (folder / "data/kept-videos.json").string()};
}

// Run by KillDuringSaves in a child process of its own: keeps adding items and saving, and says on stdout
// which item's save has landed, until it is killed.
TEST(KeptFilesChild, SavesUntilKilled) {
  const char* folder = std::getenv(kChildFolder);
  if (!folder)
    GTEST_SKIP() << "a helper process of KeptFilesTest.AKillDuringSavesLeavesAReadableFileWithEveryItem";
  gtk::GlibMainLoop loop;
  KeptLibrary library(pathsIn(folder));
  library.load();
  for (int n = static_cast<int>(library.items.size());; ++n) {
    library.items.push_back(itemNumber(n));
    library.save();
    while (library.saving()) g_main_context_iteration(nullptr, TRUE);
    std::printf("%d\n", n);
    std::fflush(stdout);
  }
}

class KeptFilesTest : public ::testing::Test {
 protected:
  KeptFilesTest() : dir(lw::testing::makeTempFolder("lw-kept-files")) {}
  ~KeptFilesTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  gtk::GlibMainLoop loop;
  fs::path dir;
};

TEST_F(KeptFilesTest, AKillDuringSavesLeavesAReadableFileWithEveryItem) {
  std::mt19937 random(42);
  int confirmed = -1;  // the last item whose save the child reported as landed
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=KeptFilesChild.SavesUntilKilled";
    const std::string env = std::string(kChildFolder) + "=" + dir.string();
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execle(self.c_str(), self.c_str(), filter.c_str(), "--gtest_brief=1", static_cast<char*>(nullptr),
               envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Let it save for a while (a random part of a second, so the kill lands anywhere in a write).
    FILE* lines = ::fdopen(out[0], "r");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150 + random() % 400);
    char line[64];
    while (std::chrono::steady_clock::now() < until && std::fgets(line, sizeof line, lines)) {
      if (line[0] >= '0' && line[0] <= '9') confirmed = std::max(confirmed, std::atoi(line));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Lines the child wrote before it died still count: those saves had landed.
    while (std::fgets(line, sizeof line, lines))
      if (line[0] >= '0' && line[0] <= '9') confirmed = std::max(confirmed, std::atoi(line));
    std::fclose(lines);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    ASSERT_GE(confirmed, 0) << "the child never saved";

    const auto saved = decodeSaved(readText(dir / "data/kept-videos.json"));
    ASSERT_TRUE(saved) << "the state file does not read after a kill";
    ASSERT_GE(static_cast<int>(saved->items.size()), confirmed + 1)
        << "an item whose save had landed is lost";
    for (std::size_t i = 0; i < saved->items.size(); ++i)
      ASSERT_EQ(saved->items[i].vid, "v" + std::to_string(i));
  }
}

TEST_F(KeptFilesTest, AFullDiskDuringAKeepFailsClearlyAndLosesNothingKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the videos folder needs root";
  const fs::path small = dir / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=12m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};

  KeptLibrary library(KeptPaths{(small / "videos").string(), (dir / "data/kept-videos.json").string()});
  auto sourceOf = [&](const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(size);
    for (auto& b : bytes) b = static_cast<char>(random());
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const std::string first = sourceOf("FIRST.MP4", 4 * 1024 * 1024);
  const std::string big = sourceOf("BIG.MP4", 16 * 1024 * 1024);

  auto keepOne = [&](const std::string& source, const std::string& vid) -> std::optional<std::string> {
    try {
      runToEnd(ended(keep(library, source, vid, "s1", "tok-" + vid)));
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };

  // The real free-space check speaks first: 12 MB free is far below what any video needs.
  EXPECT_EQ(keepOne(first, "first"), "Not enough space on this Mac for the video (0.0 GB needed).");
  EXPECT_TRUE(library.items.empty());

  // With the check satisfied, the disk itself runs out in the middle of the copy.
  library.freeSpace = [](const std::string&) { return std::optional<std::int64_t>(std::int64_t(1) << 50); };
  ASSERT_EQ(keepOne(first, "first"), std::nullopt);
  ASSERT_EQ(library.items.size(), 1u);
  while (library.saving()) runFor(10ms);
  const std::string stateBefore = readText(dir / "data/kept-videos.json");

  EXPECT_EQ(keepOne(big, "big"), std::string(std::strerror(ENOSPC)));
  ASSERT_EQ(library.items.size(), 1u) << "a failed keep lists nothing";
  EXPECT_EQ(library.items[0].vid, "first");
  while (library.saving()) runFor(10ms);
  EXPECT_EQ(readText(dir / "data/kept-videos.json"), stateBefore) << "a failed keep leaves the state file";
  EXPECT_EQ(readText(small / "videos/first.mp4"), readText(first)) << "the video kept before is whole";
  EXPECT_FALSE(fs::exists(small / "videos/big.mp4"));
  EXPECT_TRUE(fs::is_empty(small / "videos/.keeping")) << "the failed copy deleted its temporary file";
  // The space is free again: a small video still fits.
  EXPECT_EQ(keepOne(sourceOf("SMALL.MP4", 1024 * 1024), "small"), std::nullopt);
}

}  // namespace
}  // namespace lw
