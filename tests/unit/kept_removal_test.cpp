// Removals and preferences tell the truth about the disk: a file goes only once the state without its
// item is on disk, a removal whose save failed puts its item back (and the page sees it listed), a
// preference the disk did not take lands with the next save or at quit, and deleting is off the loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/command_table.h"
#include "fakes.h"
#include "hub/mac_hub.h"
#include "hub/settings_store.h"
#include "kept/kept_library.h"
#include "support/file_deleter.h"
#include "support/manual_loop.h"

using namespace std::chrono_literals;

namespace lw {
namespace {

using testing::FakePlatform;
using testing::startDetached;
using testing::TempFolder;

constexpr double kNow = 1'700'000'000.0;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

using Vids = std::vector<std::string>;

class KeptRemovalTest : public ::testing::Test {
 protected:
  KeptRemovalTest() {
    registerAllCommands(table);
    kept().freeSpace = [](const std::string&) { return std::optional<std::int64_t>(); };
    kept().wallClock = [] { return kNow; };
    kept().onChange = [this] { pageSaw.push_back(kept().snapshot()); };
  }
  ~KeptRemovalTest() override {
    hub.reset();
    loop.advance(10s);
  }

  KeptLibrary& kept() { return hub->kept(); }
  std::string fileOf(const std::string& vid) { return kept().folder + "/" + vid + ".mp4"; }

  // An item, its file and (with `doneAt`) its upload finished then.
  void add(const std::string& vid, std::optional<double> doneAt = kNow) {
    Item item;
    item.vid = vid;
    item.sid = "s";
    item.name = vid + ".MP4";
    item.size = 4;
    item.file = vid + ".mp4";
    item.token = "t-" + vid;
    item.sent = doneAt ? 4 : 0;
    item.done_at = doneAt;
    item.added = kNow - 100;
    std::ofstream(fileOf(vid), std::ios::binary) << vid;
    kept().items.push_back(item);
  }
  // Writes the list as it stands and lets the write land.
  void saved() {
    kept().save();
    loop.runUntilIdle();
    ASSERT_EQ(onDisk(), listed());
  }

  // The disk takes no write: the state's folder is put aside and a file stands where it was.
  void failDisk() {
    std::filesystem::rename(dataFolder(), root / "aside");
    std::ofstream(dataFolder()) << "a file where the folder should be";
  }
  void healDisk() {
    std::filesystem::remove(dataFolder());
    std::filesystem::rename(root / "aside", dataFolder());
  }
  std::string dataFolder() { return root / "data/Lapwarden"; }

  Vids listed() {
    Vids vids;
    for (const auto& item : kept().items) vids.push_back(item.vid);
    return vids;
  }
  // What the state file holds, wherever its folder is now.
  Vids onDisk() {
    const std::string aside = root / "aside/kept-videos.json";
    const auto saved = decodeSaved(readText(exists(aside) ? aside : kept().stateFile()));
    Vids vids;
    if (saved)
      for (const auto& item : saved->items) vids.push_back(item.vid);
    return vids;
  }
  // The vids and "here" of the last snapshot the page was sent.
  std::vector<std::pair<std::string, bool>> pageLast() {
    std::vector<std::pair<std::string, bool>> seen;
    if (pageSaw.empty()) return seen;
    for (const auto& item : pageSaw.back()["items"]) seen.emplace_back(item["vid"], item["here"]);
    return seen;
  }

  // Starts a command; its reply lands in `reply` once it comes.
  void start(const std::string& name, Json args) {
    auto body = [this](std::string name, Json args) -> Task<void> {
      auto run = table.run(name, std::move(args), *hub);
      try {
        reply = co_await run;
      } catch (const std::exception& e) {
        failure = e.what();
      }
    };
    closure = body;
    spawn(closure(name, std::move(args)));
  }

  ManualLoop loop;
  TempFolder root;
  FakePlatform fakes;
  std::unique_ptr<MacHub> hub =
      std::make_unique<MacHub>(fakes.platform(), SettingsStore(root / "config/settings.json"),
                               KeptPaths{root / "videos", root / "data/Lapwarden/kept-videos.json"});
  CommandTable table;
  std::vector<Json> pageSaw;
  std::function<Task<void>(std::string, Json)> closure;
  std::optional<CommandResult> reply;
  std::optional<std::string> failure;
};

TEST_F(KeptRemovalTest, TheFileGoesOnlyOnceTheStateWithoutItsItemIsOnDiskAndItsSpaceIsFreedOffTheLoop) {
  add("a");
  add("b");
  add("c");
  saved();
  loop.holdBackground(true);
  start("kept_remove", {{"vid", "b"}});
  loop.runUntilIdle();
  EXPECT_EQ(listed(), (Vids{"a", "c"})) << "the list changes at once";
  EXPECT_EQ(pageLast(), (std::vector<std::pair<std::string, bool>>{{"a", true}, {"c", true}}));
  EXPECT_FALSE(reply);
  EXPECT_EQ(onDisk(), (Vids{"a", "b", "c"}));
  EXPECT_TRUE(exists(fileOf("b"))) << "deleted before the state without it was on disk";

  ASSERT_EQ(loop.queuedBackground(Work::General), 1u);
  ASSERT_TRUE(loop.runOneBackground());  // the state write
  loop.runUntilIdle();
  EXPECT_EQ(onDisk(), (Vids{"a", "c"}));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<NoValue>(*reply));
  EXPECT_FALSE(exists(fileOf("b"))) << "the name goes once the state landed";
  EXPECT_EQ(loop.queuedBackground(Work::General), 1u) << "the blocks are let go off the main loop";
  loop.runBackground();
  EXPECT_TRUE(exists(fileOf("a")));
  EXPECT_TRUE(exists(fileOf("c")));
}

TEST_F(KeptRemovalTest, ARemovalTheDiskDidNotTakeKeepsItemAndFileAndThePageSeesItListed) {
  add("a");
  add("b");
  add("c");
  saved();
  failDisk();
  const std::size_t seenBefore = pageSaw.size();
  start("kept_remove", {{"vid", "b"}});
  loop.runUntilIdle();
  ASSERT_TRUE(reply) << failure.value_or("");
  EXPECT_TRUE(std::holds_alternative<NoValue>(*reply)) << "the reply stays as it was";
  EXPECT_EQ(listed(), (Vids{"a", "b", "c"})) << "back at its place";
  EXPECT_EQ(readText(fileOf("b")), "b");
  EXPECT_GT(pageSaw.size(), seenBefore + 1) << "the page hears of the removal and of the item's return";
  EXPECT_EQ(pageLast(), (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}, {"c", true}}));
  EXPECT_EQ(onDisk(), (Vids{"a", "b", "c"}));

  // The disk has room again: the next change lands with b listed, and a removal now goes through.
  healDisk();
  start("kept_remove", {{"vid", "a"}});
  loop.runUntilIdle();
  EXPECT_EQ(onDisk(), (Vids{"b", "c"}));
  EXPECT_FALSE(exists(fileOf("a")));
  EXPECT_EQ(readText(fileOf("b")), "b");
}

// Retention removes several items in a row: their saves land in two writes (the first, then the rest
// folded into one). Whichever of them the disk refuses, what goes back lands at its place and only the
// files of removals on disk go.
TEST_F(KeptRemovalTest, RetentionOfSeveralItemsPutsBackExactlyWhatTheDiskRefused) {
  struct Case {
    bool firstLands;
    bool restLands;
    Vids listedAfter;
  };
  const std::vector<Case> cases = {
      {false, false, {"a", "b", "w", "c", "d"}},
      {false, true, {"a", "w", "d"}},
      {true, false, {"b", "w", "c", "d"}},
      {true, true, {"w", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "first " << c.firstLands << ", rest " << c.restLands);
    kept().items.clear();
    for (const char* vid : {"a", "b", "w", "c", "d"}) std::filesystem::remove(fileOf(vid));
    add("a", kNow - 40 * 86400.0);
    add("b", kNow - 40 * 86400.0);
    add("w", std::nullopt);  // waiting: never expires
    add("c", kNow - 40 * 86400.0);
    add("d", kNow - 86400.0);
    saved();

    loop.holdBackground(true);
    kept().pruneExpired();
    EXPECT_EQ(listed(), (Vids{"w", "d"}));
    if (!c.firstLands) failDisk();
    ASSERT_TRUE(loop.runOneBackground());  // a's write
    if (!c.firstLands) healDisk();
    loop.runUntilIdle();
    if (!c.restLands) failDisk();
    while (loop.queuedBackground(Work::General) > 0) {  // the rest, and a put-back's save
      ASSERT_TRUE(loop.runOneBackground());
      loop.runUntilIdle();
    }
    if (!c.restLands) healDisk();
    loop.holdBackground(false);
    loop.runUntilIdle();

    EXPECT_EQ(listed(), c.listedAfter);
    for (const char* vid : {"a", "b", "w", "c", "d"}) {
      const bool listedNow = std::count(c.listedAfter.begin(), c.listedAfter.end(), vid) > 0;
      EXPECT_EQ(exists(fileOf(vid)), listedNow) << vid;
    }
    // What went back is on disk with the next save that lands.
    saved();
  }
}

// By the time the state lands, the file may be someone's again: a keep of the same vid writes it or
// has just listed it. It stays.
TEST_F(KeptRemovalTest, AFileAKeepWritesOrListsMeanwhileStays) {
  const std::vector<std::pair<const char*, std::function<void(KeptLibrary&)>>> cases = {
      {"a keep copies to it", [](KeptLibrary& k) { k.startCopying("b", "b.mp4"); }},
      {"a keep listed it",
       [](KeptLibrary& k) {
         Item again = k.items.front();
         again.vid = "b";
         again.file = "b.mp4";
         again.token = "t-again";
         k.items.push_back(again);
       }},
  };
  for (const auto& [name, meanwhile] : cases) {
    SCOPED_TRACE(name);
    kept().items.clear();
    kept().endCopying("b");
    add("a");
    add("b");
    saved();
    loop.holdBackground(true);
    startDetached(kept().remove("b"));
    loop.runUntilIdle();
    meanwhile(kept());
    loop.runBackground();
    loop.holdBackground(false);
    loop.runUntilIdle();
    EXPECT_EQ(readText(fileOf("b")), "b");
  }
}

// ---- preferences the disk did not take

TEST_F(KeptRemovalTest, APreferenceTheDiskRefusedLandsWithTheNextSaveAndAtQuit) {
  saved();
  const auto prefsOnDisk = [this] {
    const std::string aside = root / "aside/kept-videos.json";
    return decodeSaved(readText(exists(aside) ? aside : kept().stateFile()))->prefs;
  };

  // The next save carries it.
  failDisk();
  start("kept_prefs", {{"paused", true}});
  loop.runUntilIdle();
  ASSERT_TRUE(reply) << failure.value_or("");
  EXPECT_EQ(Json::parse(std::get<PageJsonText>(*reply).text)["prefs"]["paused"], true)
      << "the reply stays the snapshot";
  EXPECT_FALSE(prefsOnDisk().paused);
  EXPECT_TRUE(kept().stateWriter().failed());
  healDisk();
  reply.reset();
  start("kept_prefs", {{"keepDays", 4}});
  loop.runUntilIdle();
  EXPECT_TRUE(prefsOnDisk().paused);
  EXPECT_EQ(prefsOnDisk().keep_days, 4);
  EXPECT_FALSE(kept().stateWriter().failed());

  // Nothing saves after it: the quit writes it once more.
  failDisk();
  start("kept_prefs", {{"auto", false}});
  loop.runUntilIdle();
  EXPECT_TRUE(prefsOnDisk().auto_);
  healDisk();
  loop.holdBackground(true);
  hub->holdWritesForExit();
  EXPECT_FALSE(hub->writesOnTheirWay());
  ASSERT_TRUE(hub->writeTheRest());
  while (hub->writesOnTheirWay()) {
    ASSERT_TRUE(loop.runOneBackground());
    loop.runUntilIdle();
  }
  EXPECT_FALSE(prefsOnDisk().auto_);
  EXPECT_FALSE(hub->writeTheRest()) << "nothing is left to write";
}

// ---- the deleter

TEST(FileDeleterTest, NamesGoOnTheLoopTheSpaceOffItAndNeverMoreThanAFewAreHeld) {
  ManualLoop loop;
  TempFolder root;
  FileDeleter deleter;
  const int count = FileDeleter::kHeldAtOnce + 3;
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    paths.push_back(root / ("f" + std::to_string(i)));
    std::ofstream(paths.back()) << "x";
  }
  std::ofstream(root / "target") << "stays";
  std::filesystem::create_symlink(root / "target", root / "link");
  paths.push_back(root / "link");
  paths.push_back(root / "missing");
  std::ofstream(root / "asked-to-stay") << "x";
  paths.push_back(root / "asked-to-stay");

  std::vector<std::string> asked;
  auto mayDelete = [&](const std::string& path) {
    asked.push_back(path);
    return path != root / "asked-to-stay";
  };
  loop.holdBackground(true);
  bool namesGone = false;
  auto run = [&]() -> Task<void> {
    auto gone = deleter.remove(paths, mayDelete);
    co_await gone;
    namesGone = true;
  };
  auto closure = run;
  spawn(closure());
  loop.runUntilIdle();
  // Only a few descriptors are held; the names behind them wait their turn, unasked yet.
  EXPECT_EQ(loop.queuedBackground(Work::General), static_cast<std::size_t>(FileDeleter::kHeldAtOnce));
  EXPECT_EQ(asked.size(), static_cast<std::size_t>(FileDeleter::kHeldAtOnce));
  for (int i = 0; i < count; ++i) EXPECT_EQ(exists(paths[i]), i >= FileDeleter::kHeldAtOnce) << i;
  EXPECT_FALSE(namesGone);

  bool freed = false;
  auto waitFreed = [&]() -> Task<void> {
    auto all = deleter.freed();
    co_await all;
    freed = true;
  };
  auto freedClosure = waitFreed;
  spawn(freedClosure());
  while (loop.runOneBackground()) loop.runUntilIdle();
  EXPECT_TRUE(namesGone);
  EXPECT_TRUE(freed);
  for (int i = 0; i < count; ++i) EXPECT_FALSE(exists(paths[i])) << i;
  EXPECT_FALSE(exists(root / "link"));
  EXPECT_EQ(readText(root / "target"), "stays") << "a link goes, not what it names";
  EXPECT_TRUE(exists(root / "asked-to-stay"));
  EXPECT_EQ(asked.size(), paths.size());
}

}  // namespace
}  // namespace lw
