/*
 * Checks that state is saved off the main loop and that the newest content is what stays on disk.
 * StateWriter has one write under way at a time, keeps only the latest content for the next, and
 * numbers each write so a caller can wait until that content or a newer one has landed. The tests
 * hold the loop's background work and release it job by job, then run the loop so the writer
 * learns of the result. SettingsStore and MacHub are held to the same rules, and an exit goes in
 * fixed order: hold, let the running write end, write the rest, let that end too.
 */
#include "support/state_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes.h"
#include "hub/mac_hub.h"
#include "hub/settings_store.h"
#include "support/atomic_file.h"
#include "support/manual_loop.h"
#include "tests/support/files.h"

namespace lw {
namespace {

using lw::testing::modeOf;
using lw::testing::readText;
using testing::FakePlatform;
using testing::TempFolder;

// Sorted because a directory is listed in no particular order. Hidden names are included, so a
// temporary file left behind would show up in the comparison.
std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Records when a landed() wait ends and with what.
struct Landing {
  // Empty while the wait goes on, then 0 for success or the errno value of the failed write.
  std::optional<int> result;
  // The coroutine stores into this object and uses the writer by reference, so both have to live
  // until the wait ends.
  Task<void> await(StateWriter& writer, std::uint64_t number) {
    auto landed = writer.landed(number);
    result = co_await landed;
  }
};

TEST(StateWriterTest, OneWriteOnItsWayTheNewestFoldedInAndWaitsEndWhenTheirContentIsOnDisk) {
  ManualLoop loop;
  TempFolder root;
  const std::string path = root / "data/app/state.json";
  StateWriter writer(path, 0600, true);
  loop.holdBackground(true);

  // The first write is queued at once. The second and third arrive while it is under way, so only
  // the content of the later one is kept for the next write, though each has a number of its own.
  const auto first = writer.write("one");
  const auto second = writer.write("two");
  const auto third = writer.write("three");
  EXPECT_EQ(writer.latest(), third);
  EXPECT_TRUE(writer.writing());
  EXPECT_EQ(loop.queuedBackground(Work::General), 1u) << "one write at a time";
  Landing a, b, c;
  spawn(a.await(writer, first));
  spawn(b.await(writer, second));
  spawn(c.await(writer, third));
  loop.runUntilIdle();
  EXPECT_FALSE(a.result);

  ASSERT_TRUE(loop.runOneBackground());  // "one" lands; "three" starts, "two" never does
  loop.runUntilIdle();
  EXPECT_EQ(readText(path), "one");
  EXPECT_EQ(a.result, 0);
  EXPECT_FALSE(b.result) << "two is on disk only as part of three";
  EXPECT_EQ(loop.queuedBackground(Work::General), 1u);
  ASSERT_TRUE(loop.runOneBackground());
  loop.runUntilIdle();
  EXPECT_EQ(readText(path), "three");
  // The wait for the second ends with the third write, because content with a higher number
  // replaces it.
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(c.result, 0);
  EXPECT_FALSE(writer.writing());
  EXPECT_EQ(loop.queuedBackground(Work::General), 0u);

  // Nothing left beside it, and both it and its folder are the user's alone.
  EXPECT_EQ(entriesOf(root / "data/app"), (std::vector<std::string>{"state.json"}));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(root / "data/app"), 0700u);
  EXPECT_EQ(modeOf(root / "data"), 0700u);

  // What is on disk already needs no wait.
  Landing late;
  spawn(late.await(writer, first));
  // The loop was not run in between: a wait for a number that has landed ends within the spawn
  // itself.
  EXPECT_EQ(late.result, 0);
}

TEST(StateWriterTest, AFailedWriteEndsItsWaitsWithTheErrorAndTheNextWriteTriesAgain) {
  ManualLoop loop;
  TempFolder root;
  // A plain file in the place of a parent folder makes the write fail with ENOTDIR on every system
  // user, whatever the permissions are.
  std::ofstream(root / "data") << "a file where the folder should be";
  StateWriter writer(root / "data/state.json", 0644, false);
  Landing failed;
  spawn(failed.await(writer, writer.write("one")));
  loop.runUntilIdle();
  EXPECT_EQ(failed.result, ENOTDIR);
  // With the obstacle gone the same writer must succeed, so an earlier error may not stick to it.
  std::filesystem::remove(root / "data");
  Landing landed;
  spawn(landed.await(writer, writer.write("two")));
  loop.runUntilIdle();
  EXPECT_EQ(landed.result, 0);
  EXPECT_EQ(readText(root / "data/state.json"), "two");
}

// The end of the process: the write on its way finishes, nothing more starts in the background on its
// own, and the flush writes the newest content.
TEST(StateWriterTest, AtExitTheWriteOnItsWayEndsAndTheFlushWritesTheNewest) {
  ManualLoop loop;
  TempFolder root;
  const std::string path = root / "state.json";
  StateWriter writer(path, 0600, false);
  loop.holdBackground(true);
  writer.write("old");
  writer.write("newer");
  writer.hold();
  // Content can still be handed over after the hold. It replaces "newer", which was waiting, and
  // stays in memory until the flush.
  writer.write("newest");
  ASSERT_TRUE(loop.runOneBackground());
  loop.runUntilIdle();
  EXPECT_FALSE(writer.writing());
  EXPECT_EQ(loop.queuedBackground(Work::General), 0u) << "held: nothing starts in the background";
  EXPECT_EQ(readText(path), "old");
  // True means that a write was started, not that it is finished: it still runs in the background,
  // so the loop must be run before the process ends.
  EXPECT_TRUE(writer.flush());
  EXPECT_TRUE(writer.writing());
  loop.runBackground();
  EXPECT_FALSE(writer.writing());
  EXPECT_EQ(readText(path), "newest");
  EXPECT_FALSE(writer.flush()) << "nothing is left to write";
  EXPECT_EQ(entriesOf(root.path()), (std::vector<std::string>{"state.json"}));
}

TEST(AtomicFileTest, PrivateFoldersAndWhatAnEndedWriteLeft) {
  TempFolder root;
  // A folder made before it held secrets is made private too.
  std::filesystem::create_directories(root / "open");
  ::chmod((root / "open").c_str(), 0755);
  ASSERT_TRUE(makePrivateFolders(root / "open/a/b"));
  EXPECT_EQ(modeOf(root / "open"), 0755u) << "only what it creates, and the folder itself";
  EXPECT_EQ(modeOf(root / "open/a"), 0700u);
  EXPECT_EQ(modeOf(root / "open/a/b"), 0700u);
  // Named as the target itself, the existing folder is narrowed to 0700; above it was only a
  // parent on the way and kept its mode.
  ASSERT_TRUE(makePrivateFolders(root / "open"));
  EXPECT_EQ(modeOf(root / "open"), 0700u);
  std::ofstream(root / "file") << "x";
  EXPECT_FALSE(makePrivateFolders(root / "file"));

  for (const char* name :
       {".state.json.tmp-Ab12Cd", ".state.json.tmp-x", ".other.json.tmp-Ab12Cd", "state.json"})
    std::ofstream(root / name) << "x";
  // Only a temporary of this very file, with a suffix of the form Ab12Cd, is removed. The one with
  // the suffix "x", the one of other.json and the state file itself stay.
  removeLeftTemporaries(root / "state.json");
  EXPECT_EQ(entriesOf(root.path()), (std::vector<std::string>{".other.json.tmp-Ab12Cd", ".state.json.tmp-x",
                                                              "file", "open", "state.json"}));
}

TEST(SettingsStoreTest, SetsAreWrittenInTheBackgroundNewestWinsOneAtATime) {
  ManualLoop loop;
  TempFolder root;
  const std::string path = root / "config/settings.json";
  SettingsStore store(path);
  loop.holdBackground(true);
  store.set("watch", false);
  store.set("bm:a", "/media/a");
  store.set("watch", true);
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is written on the main loop";
  EXPECT_EQ(loop.queuedBackground(Work::General), 1u);
  bool written = false;
  auto wait = [&]() -> Task<void> {
    auto landed = store.written();
    co_await landed;
    written = true;
  };
  // A coroutine made from a lambda reads its captures from the closure object, so that object
  // needs a name and must outlive the task.
  auto closure = wait;
  spawn(closure());
  loop.runBackground();
  EXPECT_TRUE(written);
  // A new store has to read the file, so this checks the disk and not the memory of the first
  // store.
  EXPECT_EQ(SettingsStore(path).get("watch"), nlohmann::json(true));
  EXPECT_EQ(SettingsStore(path).get("bm:a"), nlohmann::json("/media/a"));
}

// Quitting with a kept-videos save and a settings save on their way, and newer ones behind them: what
// the hub leaves on disk is the newest of each, and no temporary file.
TEST(HubExitTest, TheNewestStateOfEachFileIsOnDiskBeforeTheAppEnds) {
  ManualLoop loop;
  TempFolder root;
  FakePlatform fakes;
  MacHub hub(fakes.platform(), SettingsStore(root / "config/settings.json"),
             KeptPaths{root / "videos", root / "data/kept-videos.json"});
  loop.holdBackground(true);
  hub.kept().setPrefs(std::nullopt, 3, std::nullopt);
  hub.settings().set("watch", false);
  hub.kept().setPrefs(std::nullopt, 9, std::nullopt);
  hub.settings().set("watch", true);

  hub.holdWritesForExit();
  // Each turn finishes one queued write and then lets the main loop take note of it; without the
  // second step the hub would go on counting it as under way.
  while (hub.writesOnTheirWay()) {
    loop.runOneBackground();
    loop.runUntilIdle();
  }
  // True because the value 9 and the second "watch" came after the first writes had started and
  // are not on disk yet.
  ASSERT_TRUE(hub.writeTheRest());
  while (hub.writesOnTheirWay()) {
    loop.runOneBackground();
    loop.runUntilIdle();
  }
  EXPECT_EQ(decodeSaved(readText(root / "data/kept-videos.json"))->prefs.keep_days, 9);
  EXPECT_EQ(SettingsStore(root / "config/settings.json").get("watch"), nlohmann::json(true));
  EXPECT_EQ(entriesOf(root / "data"), (std::vector<std::string>{"kept-videos.json"}));
  EXPECT_EQ(entriesOf(root / "config"), (std::vector<std::string>{"settings.json"}));
  EXPECT_EQ(modeOf(root / "data/kept-videos.json"), 0600u);
  EXPECT_EQ(modeOf(root / "data"), 0700u);
}

}  // namespace
}  // namespace lw
