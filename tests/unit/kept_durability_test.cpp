// What the kept library promises about the disk: a reply means the state file holds the change; a copy
// being written is never deleted by another path; a failed keep wakes the loop; the files are private;
// a start deletes only the temporaries of keeps it recorded, and finishes a replacement already made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <deque>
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
#include "hub/kept_hub.h"
#include "hub/mac_hub.h"
#include "hub/settings_store.h"
#include "kept/keep.h"
#include "kept/keep_journal.h"
#include "kept/kept_library.h"
#include "kept/upload_loop.h"
#include "support/manual_loop.h"
#include "tests/support/files.h"

using namespace std::chrono_literals;

namespace lw {
namespace {

using lw::testing::modeOf;
using lw::testing::readText;
using testing::FakePlatform;
using testing::startDetached;
using testing::TempFolder;

constexpr double kNow = 1'700'000'000.0;

std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> vidsOnDisk(const KeptLibrary& kept) {
  std::vector<std::string> vids;
  if (const auto saved = decodeSaved(readText(kept.stateFile())))
    for (const auto& item : saved->items) vids.push_back(item.vid);
  return vids;
}

// Each request waits until the test releases it with an answer, so the test decides what happens
// between the request and its answer.
class HeldHttpClient final : public HttpClient {
 public:
  Task<std::optional<HttpResponse>> send(HttpRequest request) override {
    requests.push_back(request);
    auto held = Held{this};
    co_await held;
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    co_return answer;
  }
  // Answers the oldest held request now, on the caller's turn of the loop.
  void release(std::optional<HttpResponse> answer) {
    ASSERT_FALSE(waiting_.empty()) << "no request is waiting";
    answers_.push_back(std::move(answer));
    auto h = waiting_.front();
    waiting_.pop_front();
    h.resume();
  }
  std::size_t held() const { return waiting_.size(); }
  std::vector<HttpRequest> requests;

 private:
  struct Held {
    HeldHttpClient* client;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { client->waiting_.push_back(h); }
    void await_resume() const noexcept {}
  };
  std::deque<std::coroutine_handle<>> waiting_;
  std::deque<std::optional<HttpResponse>> answers_;
};

// A library with one video kept as "lap7" (its old copy on disk) and a newer source of it to keep again.
struct Library {
  ManualLoop loop;
  TempFolder root;
  std::unique_ptr<KeptLibrary> kept =
      std::make_unique<KeptLibrary>(KeptPaths{root / "videos", root / "data/kept-videos.json"});
  HeldHttpClient http;
  std::string source = root / "RACE0002.MP4";
  std::optional<std::string> keepFailure;
  bool keepEnded = false;

  Library() {
    kept->wallClock = [] { return kNow; };
    kept->freeSpace = [](const std::string&) { return std::optional<std::int64_t>(); };
    std::ofstream(source, std::ios::binary) << std::string(3000, 'n');
  }
  ~Library() {
    kept.reset();  // the loop and any upload end at their next step
    while (http.held() > 0) http.release(std::nullopt);
    loop.advance(3601s);
  }

  void addOld(std::optional<double> doneAt = std::nullopt) {
    Item item;
    item.vid = "lap7";
    item.sid = "s";
    item.name = "RACE0001.MP4";
    item.size = 1000;
    item.file = "lap7.mp4";
    item.token = "old";
    item.sent = doneAt ? 1000 : 0;
    item.done_at = doneAt;
    item.added = kNow - 100;
    std::ofstream(kept->folder + "/lap7.mp4", std::ios::binary) << std::string(1000, 'o');
    kept->items.push_back(item);
  }
  void startLoop() {
    UploadLoopContext context;
    context.http = [this] { return &http; };
    spawn(uploadLoop(*kept, std::move(context)));
    loop.runUntilIdle();
  }
  Task<void> keepAgain() {
    try {
      auto run = keep(*kept, source, "lap7", "s", "new");
      co_await run;
    } catch (const std::exception& e) {
      keepFailure = e.what();
    }
    keepEnded = true;
  }
};

// The copy has renamed its ".part" over "lap7.mp4" and fsynced the folder; `keep` has not resumed yet.
// Whatever removes the old item then must leave the new copy, which keep then lists.
TEST(KeptCopyWindowTest, TheNewCopyOutlivesEveryPathThatRemovesTheOldItem) {
  struct Case {
    const char* trigger;
    std::optional<double> oldDoneAt;
    // Gets the test to the point where the old item's upload waits for its answer (or not at all).
    std::function<void(Library&)> before;
    // Removes the old item, in the window.
    std::function<void(Library&)> inWindow;
  };
  const std::vector<Case> cases = {
      {"the status query answers 404", std::nullopt,
       [](Library& l) {
         l.startLoop();
         ASSERT_EQ(l.http.held(), 1u);
       },
       [](Library& l) {
         l.http.release(HttpResponse{404, ""});
       }},
      {"a chunk answers 404", std::nullopt,
       [](Library& l) {
         l.startLoop();
         l.http.release(HttpResponse{200, R"({"status":"uploading","received":0})"});
         l.loop.runUntilIdle();  // the chunk is read, then sent
         ASSERT_EQ(l.http.held(), 1u);
         ASSERT_EQ(l.http.requests.back().method, "PUT");
       },
       [](Library& l) {
         l.http.release(HttpResponse{404, ""});
       }},
      {"retention", kNow - 40 * 86400.0, [](Library&) {},
       [](Library& l) {
         spawn(uploadLoop(*l.kept, UploadLoopContext{}));  // its first pass runs retention
       }},
      {"kept_remove", std::nullopt, [](Library&) {},
       [](Library& l) { startDetached(l.kept->remove("lap7")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    Library l;
    l.addOld(c.oldDoneAt);
    c.before(l);
    l.loop.holdBackground(true);
    spawn(l.keepAgain());
    // The record, the copy, the copy's identity, then the rename and folder sync, one job at a time.
    for (int job = 0; job < 8 && readText(l.kept->folder + "/lap7.mp4") != std::string(3000, 'n'); ++job) {
      l.loop.runUntilIdle();
      ASSERT_TRUE(l.loop.runOneBackground());
    }
    ASSERT_EQ(readText(l.kept->folder + "/lap7.mp4"), std::string(3000, 'n'));

    c.inWindow(l);
    EXPECT_TRUE(std::none_of(l.kept->items.begin(), l.kept->items.end(), [](const Item& item) {
      return item.token == "old";
    })) << "the old item is gone";
    EXPECT_EQ(readText(l.kept->folder + "/lap7.mp4"), std::string(3000, 'n')) << "the new copy stays";

    l.loop.runBackground();
    ASSERT_TRUE(l.keepEnded);
    EXPECT_FALSE(l.keepFailure) << *l.keepFailure;
    ASSERT_EQ(l.kept->items.size(), 1u);
    EXPECT_EQ(l.kept->items[0].token, "new");
    EXPECT_TRUE(l.kept->snapshot()["items"][0]["here"]);
    EXPECT_EQ(readText(l.kept->folder + "/lap7.mp4"), std::string(3000, 'n'));
    EXPECT_EQ(vidsOnDisk(*l.kept), (std::vector<std::string>{"lap7"}));
  }
}

// Removed while its copy ran, then the copy failed: the old file was left for the copy, and with no
// item to list it, it goes.
TEST(KeptCopyWindowTest, AFailedCopyTakesTheOldFileTheRemovalLeftItAndWakesTheLoop) {
  Library l;
  l.addOld();
  l.source = l.root / "missing.mp4";
  l.loop.holdBackground(true);
  spawn(l.keepAgain());
  startDetached(l.kept->remove("lap7"));
  EXPECT_TRUE(std::filesystem::exists(l.kept->folder + "/lap7.mp4"));
  l.kept->woken = false;
  l.loop.runBackground();
  ASSERT_TRUE(l.keepFailure);
  EXPECT_EQ(*l.keepFailure, "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(l.kept->folder + "/lap7.mp4"));
  EXPECT_TRUE(l.kept->woken);
}

// While the only waiting video is being kept again, the loop is not idle: an immediate upload holds,
// and when the keep fails the old item's upload starts at once instead of an hour later.
TEST(KeptCopyWindowTest, AVidBeingCopiedIsNotNothingWaitingAndAFailedKeepWakesTheLoop) {
  Library l;
  l.addOld();
  l.source = l.root / "missing.mp4";
  l.loop.holdBackground(true);
  spawn(l.keepAgain());
  l.kept->uploadNow();
  l.startLoop();
  EXPECT_TRUE(l.kept->force) << "a copy on its way is not nothing waiting";
  EXPECT_TRUE(l.http.requests.empty());
  EXPECT_EQ(l.kept->status.note, "");

  while (!l.keepFailure && l.loop.runOneBackground()) l.loop.runUntilIdle();  // the copy fails
  l.loop.advance(1s);
  ASSERT_TRUE(l.keepFailure);
  ASSERT_EQ(l.http.requests.size(), 1u) << "the old item's upload began once the keep failed";
  EXPECT_NE(l.http.requests[0].url.find("/old"), std::string::npos);
  EXPECT_EQ(l.kept->status.active, "lap7");
  EXPECT_TRUE(l.kept->force);
}

// ---- replies after the state is on disk

class KeptRepliesTest : public ::testing::Test {
 protected:
  KeptRepliesTest() {
    registerAllCommands(table);
    installKept(*hub);
    hub->kept().freeSpace = [](const std::string&) { return std::optional<std::int64_t>(); };
  }
  ~KeptRepliesTest() override {
    hub.reset();
    loop.advance(10s);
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
  bool replied() const { return reply.has_value() || failure.has_value(); }

  ManualLoop loop;
  TempFolder folder;
  FakePlatform fakes;
  std::unique_ptr<MacHub> hub = std::make_unique<MacHub>(
      fakes.platform(), SettingsStore(folder / "settings.json"),
      KeptPaths{folder / "videos/Lapwarden", folder / "data/Lapwarden/kept-videos.json"});
  CommandTable table;
  std::function<Task<void>(std::string, Json)> closure;
  std::optional<CommandResult> reply;
  std::optional<std::string> failure;
};

TEST_F(KeptRepliesTest, EachCommandRepliesOnlyOnceTheStateFileHoldsItsChange) {
  const std::string src = folder / "RACE0001.MP4";
  std::ofstream(src, std::ios::binary) << std::string(5000, 'v');
  const auto id = hub->registerFile(src);
  struct Case {
    const char* command;
    Json args;
    std::function<bool(const Saved&)> onDisk;
  };
  const std::vector<Case> cases = {
      {"keep_video",
       {{"id", id}, {"vid", "a"}, {"sid", "s"}, {"token", "t"}},
       [](const Saved& s) { return s.items.size() == 1 && s.items[0].vid == "a"; }},
      {"kept_prefs", {{"keepDays", 4}}, [](const Saved& s) { return s.prefs.keep_days == 4; }},
      {"kept_prefs", {{"paused", true}}, [](const Saved& s) { return s.prefs.paused; }},
      {"kept_upload_now", Json::object(), [](const Saved& s) { return !s.prefs.paused; }},
      {"kept_remove", {{"vid", "a"}}, [](const Saved& s) { return s.items.empty(); }},
  };
  loop.holdBackground(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    reply.reset();
    start(c.command, c.args);
    // Every background job but the last state write runs; the reply waits for that write.
    for (;;) {
      loop.runUntilIdle();
      if (replied() || loop.queuedBackground(Work::General) > 0) break;
      ASSERT_TRUE(loop.runOneBackground()) << "nothing left to run and no reply";
    }
    ASSERT_FALSE(replied()) << "replied before the state file was written " << failure.value_or("");
    const auto before = decodeSaved(readText(hub->kept().stateFile()));
    EXPECT_TRUE(!before || !c.onDisk(*before));
    loop.runBackground();
    ASSERT_TRUE(replied());
    EXPECT_FALSE(failure) << *failure;
    const auto after = decodeSaved(readText(hub->kept().stateFile()));
    ASSERT_TRUE(after);
    EXPECT_TRUE(c.onDisk(*after));
  }
}

// The state file cannot be written: the keep is not made, the page hears why, and no copy is left.
TEST_F(KeptRepliesTest, AKeepWhoseStateCannotBeWrittenFailsAndLeavesNothing) {
  const std::string src = folder / "RACE0001.MP4";
  std::ofstream(src, std::ios::binary) << std::string(5000, 'v');
  const auto id = hub->registerFile(src);
  std::filesystem::create_directories(folder / "data");
  std::ofstream(folder / "data/Lapwarden") << "a file where the folder should be";
  start("keep_video", {{"id", id}, {"vid", "a"}, {"sid", "s"}, {"token", "t"}});
  loop.runUntilIdle();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "Not a directory");
  EXPECT_TRUE(hub->kept().items.empty());
  EXPECT_EQ(entriesOf(hub->kept().folder), std::vector<std::string>{});
}

// ---- start-up

// Files a user put into the library folder, some named like the app's own copies and temporaries.
const std::vector<std::string> kHandFiles = {"holiday.mp4", "lap7.mp4.part", "notes.txt",    "Upper.MP4",
                                             "a.b.mp4",     "gone.mp4",      "kept.mp4.part"};

TEST(KeptStartTest, NoFileTheAppDidNotRecordIsDeletedWithOrWithoutAStateFile) {
  const std::string item =
      R"({"vid":"kept","sid":"s","name":"n","size":1,"file":"kept.mp4","token":"t","sent":0,"added":1.5})";
  const std::string valid =
      R"({"items":[)" + item + R"(],"prefs":{"auto":true,"keep_days":30,"paused":false}})";
  struct Case {
    const char* state;  // nullptr: no state file at all
    bool listed;        // the state file is read and lists "kept"
  };
  const std::vector<Case> cases = {
      {nullptr, false},
      {valid.c_str(), true},
      {R"({"items":[],"prefs":{"auto":true,"keep_days":30,"paused":false}})", false},
      {"{\"items\":[", false},
      {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state ? c.state : "no state file");
    ManualLoop loop;
    TempFolder root;
    const std::string videos = root / "videos";
    const std::string state = root / "data/kept-videos.json";
    std::filesystem::create_directories(videos + "/.keeping");
    std::filesystem::create_directories(videos + "/sub.mp4");
    std::filesystem::create_directories(root / "data");
    for (const auto& name : kHandFiles) std::ofstream(videos + "/" + name) << name;
    std::ofstream(videos + "/kept.mp4") << "a kept copy";
    std::ofstream(videos + "/.keeping/kept.mp4.part") << "a temporary nothing recorded";
    std::filesystem::create_symlink(videos + "/kept.mp4", videos + "/link.mp4");
    if (c.state) std::ofstream(state) << c.state;
    std::ofstream(root / "data/.kept-videos.json.tmp-a1B2c3") << "half";
    const auto before = entriesOf(videos);

    KeptLibrary kept(KeptPaths{videos, state});
    kept.load();
    loop.runUntilIdle();
    EXPECT_EQ(kept.items.size(), c.listed ? 1u : 0u);
    EXPECT_EQ(entriesOf(videos), before);
    for (const auto& name : kHandFiles) EXPECT_EQ(readText(videos + "/" + name), name);
    EXPECT_EQ(readText(videos + "/kept.mp4"), "a kept copy");
    EXPECT_EQ(entriesOf(videos + "/.keeping"), std::vector<std::string>{"kept.mp4.part"});
    EXPECT_FALSE(std::filesystem::exists(root / "data/.kept-videos.json.tmp-a1B2c3"));
    EXPECT_EQ(modeOf(root / "data"), 0700u);
  }
}

// What a crash can leave of a keep of "lap7" that replaces the copy kept before (old token "old"),
// written as the record the keep made, the files, and the state file; a start settles it.
struct CrashedKeep {
  ManualLoop loop;
  TempFolder root;
  std::string videos = root / "videos";
  std::string state = root / "data/kept-videos.json";
  std::string journal = root / "data/keeps-in-progress.json";

  CrashedKeep() {
    std::filesystem::create_directories(videos + "/.keeping");
    std::filesystem::create_directories(root / "data");
    for (const auto& name : kHandFiles) std::ofstream(videos + "/" + name) << name;
    std::ofstream(videos + "/lap7.mp4") << std::string(1000, 'o');
  }
  static Item lap7(const std::string& token, std::int64_t size, const std::string& file = "lap7.mp4") {
    Item item;
    item.vid = "lap7";
    item.sid = "s";
    item.name = token == "old" ? "RACE0001.MP4" : "RACE0002.MP4";
    item.size = size;
    item.file = file;
    item.token = token;
    item.added = kNow;
    return item;
  }
  void writeState(const std::vector<Item>& items) {
    std::ofstream(state) << encodeSaved(Saved{items, Prefs{}});
  }
  // The new copy, whole, in the app's folder; its record names it, with its identity when `identified`.
  void writeCopy(const std::string& part, bool identified, const std::string& file = "lap7.mp4") {
    const std::string path = videos + "/.keeping/" + part;
    std::ofstream(path) << std::string(3000, 'n');
    KeepRecord r;
    r.part = part;
    r.item = lap7("new", 3000, file);
    if (identified) {
      struct stat st {};
      ::stat(path.c_str(), &st);
      r.device = st.st_dev;
      r.inode = st.st_ino;
    }
    records.push_back(r);
    std::ofstream(journal) << encodeKeepRecords(records);
  }
  void rename(const std::string& part, const std::string& file = "lap7.mp4") {
    std::filesystem::rename(videos + "/.keeping/" + part, videos + "/" + file);
  }
  std::vector<KeepRecord> records;
};

TEST(KeptStartTest, AKeepCutShortAnywhereLeavesOneWholeCopyWithItsItem) {
  struct Case {
    const char* point;
    std::function<void(CrashedKeep&)> crash;
    const char* token;  // the item listed after the start
  };
  const std::vector<Case> cases = {
      {"recorded, the copy not begun",
       [](CrashedKeep& c) {
         c.writeState({CrashedKeep::lap7("old", 1000)});
         c.writeCopy("lap7.mp4.part", false);
         std::filesystem::remove(c.videos + "/.keeping/lap7.mp4.part");
       },
       "old"},
      {"copying",
       [](CrashedKeep& c) {
         c.writeState({CrashedKeep::lap7("old", 1000)});
         c.writeCopy("lap7.mp4.part", false);
       },
       "old"},
      {"copied and identified, not renamed",
       [](CrashedKeep& c) {
         c.writeState({CrashedKeep::lap7("old", 1000)});
         c.writeCopy("lap7.mp4.part", true);
       },
       "old"},
      {"renamed over the old copy, the list not saved",
       [](CrashedKeep& c) {
         c.writeState({CrashedKeep::lap7("old", 1000)});
         c.writeCopy("lap7.mp4.part", true);
         c.rename("lap7.mp4.part");
       },
       "new"},
      {"renamed and listed, the record not yet cleared",
       [](CrashedKeep& c) {
         c.writeCopy("lap7.mp4.part", true);
         c.rename("lap7.mp4.part");
         c.writeState({CrashedKeep::lap7("new", 3000)});
       },
       "new"},
      {"a first keep renamed, before any state file",
       [](CrashedKeep& c) {
         std::filesystem::remove(c.videos + "/lap7.mp4");
         c.writeCopy("lap7.mp4.part", true);
         c.rename("lap7.mp4.part");
       },
       "new"},
      {"identified, then its failed rename deleted it",
       [](CrashedKeep& c) {
         c.writeState({CrashedKeep::lap7("old", 1000)});
         c.writeCopy("lap7.mp4.part", true);
         std::filesystem::remove(c.videos + "/.keeping/lap7.mp4.part");
       },
       "old"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.point);
    CrashedKeep c;
    tc.crash(c);
    {
      KeptLibrary kept(KeptPaths{c.videos, c.state});
      kept.load();
      c.loop.runUntilIdle();
      ASSERT_EQ(kept.items.size(), 1u);
      EXPECT_EQ(kept.items[0].token, tc.token);
      const auto onDisk = decodeSaved(readText(c.state));
      ASSERT_TRUE(onDisk);
      ASSERT_EQ(onDisk->items.size(), 1u);
      EXPECT_EQ(onDisk->items[0].token, tc.token);
      EXPECT_EQ(readText(c.videos + "/lap7.mp4"),
                tc.token == std::string("new") ? std::string(3000, 'n') : std::string(1000, 'o'));
      EXPECT_TRUE(entriesOf(c.videos + "/.keeping").empty()) << "the recorded temporary is gone";
      for (const auto& name : kHandFiles) EXPECT_EQ(readText(c.videos + "/" + name), name);
      EXPECT_TRUE(kept.keepJournal().records.empty());
      EXPECT_EQ(decodeKeepRecords(readText(c.journal))->size(), 0u) << "the journal is settled";
      EXPECT_EQ(modeOf(c.journal), 0600u) << "it holds upload tokens";
    }
    // A second start changes nothing more.
    KeptLibrary again(KeptPaths{c.videos, c.state});
    again.load();
    c.loop.runUntilIdle();
    ASSERT_EQ(again.items.size(), 1u);
    EXPECT_EQ(again.items[0].token, tc.token);
  }
}

// A record that names anything but the app's own temporary, or a state file that does not read:
// nothing is deleted, and a record that could not be settled is kept for a later start.
TEST(KeptStartTest, ARecordIsSettledOnlyAgainstAKnownListAndOnlyInsideTheAppsFolder) {
  {
    CrashedKeep c;
    c.writeState({CrashedKeep::lap7("old", 1000)});
    c.writeCopy("lap7.mp4.part", true);
    c.records[0].part = "../notes.txt";
    std::ofstream(c.journal) << encodeKeepRecords(c.records);
    KeptLibrary kept(KeptPaths{c.videos, c.state});
    kept.load();
    c.loop.runUntilIdle();
    EXPECT_EQ(readText(c.videos + "/notes.txt"), "notes.txt");
    EXPECT_EQ(entriesOf(c.videos + "/.keeping"), std::vector<std::string>{"lap7.mp4.part"});
    EXPECT_TRUE(kept.keepJournal().records.empty());
  }
  {
    CrashedKeep c;
    c.writeCopy("lap7.mp4.part", true);
    c.rename("lap7.mp4.part");
    c.writeCopy("lap8.mp4.part", false);
    std::ofstream(c.state) << "{\"items\":[";
    {
      KeptLibrary kept(KeptPaths{c.videos, c.state});
      kept.load();
      c.loop.runUntilIdle();
      EXPECT_TRUE(kept.items.empty());
      EXPECT_EQ(entriesOf(c.videos + "/.keeping"), std::vector<std::string>{"lap8.mp4.part"});
      EXPECT_EQ(kept.keepJournal().records.size(), 2u) << "kept for a start that can read the list";
    }
    // Mended by hand: the next start settles both.
    c.writeState({CrashedKeep::lap7("old", 1000)});
    KeptLibrary kept(KeptPaths{c.videos, c.state});
    kept.load();
    c.loop.runUntilIdle();
    ASSERT_EQ(kept.items.size(), 1u);
    EXPECT_EQ(kept.items[0].token, "new");
    EXPECT_TRUE(entriesOf(c.videos + "/.keeping").empty());
  }
}

// The keep itself, when the state file cannot take the new item: the reply is the error, the new copy
// has replaced the old one and stays listed, and a start after a crash lists it from the record.
TEST(KeptStartTest, AReKeepWhoseStateSaveFailsRepliesTheErrorAndAStartListsTheNewCopy) {
  Library l;
  l.addOld();
  l.kept->save();
  l.loop.runUntilIdle();
  ASSERT_EQ(vidsOnDisk(*l.kept), (std::vector<std::string>{"lap7"}));
  const std::string state = l.kept->stateFile();
  // The state file's writes fail from now on (a folder is in the way), the journal's still land.
  std::filesystem::rename(state, state + ".kept-aside");
  std::filesystem::create_directories(state + "/in-the-way");
  spawn(l.keepAgain());
  l.loop.runUntilIdle();
  ASSERT_TRUE(l.keepEnded);
  ASSERT_TRUE(l.keepFailure);
  EXPECT_NE(*l.keepFailure, "");
  ASSERT_EQ(l.kept->items.size(), 1u);
  EXPECT_EQ(l.kept->items[0].token, "new") << "the list says what the folder holds";
  EXPECT_EQ(readText(l.kept->folder + "/lap7.mp4"), std::string(3000, 'n'));
  EXPECT_TRUE(entriesOf(l.kept->folder + "/.keeping").empty());

  // The process ends here; the disk holds the old list.
  const std::string videos = l.kept->folder;
  l.kept.reset();
  std::filesystem::remove_all(state);
  std::filesystem::rename(state + ".kept-aside", state);
  KeptLibrary kept(KeptPaths{videos, state});
  kept.load();
  l.loop.runUntilIdle();
  ASSERT_EQ(kept.items.size(), 1u);
  EXPECT_EQ(kept.items[0].token, "new");
  EXPECT_EQ(kept.items[0].size, 3000);
  EXPECT_EQ(readText(videos + "/lap7.mp4"), std::string(3000, 'n'));
  EXPECT_EQ(vidsOnDisk(kept), (std::vector<std::string>{"lap7"}));
}

}  // namespace
}  // namespace lw
