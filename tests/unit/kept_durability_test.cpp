// What the kept library promises about the disk: a reply means the state file holds the change; a copy
// being written is never deleted by another path; a failed keep wakes the loop; the files are private;
// copies nothing lists are cleared at start-up.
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
#include "hub/mac_hub.h"
#include "hub/settings_store.h"
#include "kept/keep.h"
#include "kept/kept_hub.h"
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
      {"kept_remove", std::nullopt, [](Library&) {}, [](Library& l) { l.kept->remove("lap7"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    Library l;
    l.addOld(c.oldDoneAt);
    c.before(l);
    l.loop.holdBackground(true);
    spawn(l.keepAgain());
    ASSERT_EQ(l.loop.queuedBackground(Work::VideoCopy), 1u);
    ASSERT_TRUE(l.loop.runOneBackground());  // the copy, up to its rename and folder sync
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
  l.kept->remove("lap7");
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

  l.loop.runOneBackground();  // the copy fails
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
    hub->kept.freeSpace = [](const std::string&) { return std::optional<std::int64_t>(); };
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
    const auto before = decodeSaved(readText(hub->kept.stateFile()));
    EXPECT_TRUE(!before || !c.onDisk(*before));
    loop.runBackground();
    ASSERT_TRUE(replied());
    EXPECT_FALSE(failure) << *failure;
    const auto after = decodeSaved(readText(hub->kept.stateFile()));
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
  EXPECT_TRUE(hub->kept.items.empty());
  EXPECT_EQ(entriesOf(hub->kept.folder), std::vector<std::string>{});
}

// ---- start-up

TEST(KeptStartTest, CopiesNoItemListsAreClearedOnlyAgainstAListThatWasRead) {
  ManualLoop loop;
  TempFolder root;
  const std::string videos = root / "videos";
  const std::string state = root / "data/kept-videos.json";
  auto fill = [&] {
    std::filesystem::create_directories(videos + "/sub.mp4");
    for (const char* name : {"kept.mp4", "stray.mp4", "stray.mov", "gone.mp4.part", "kept.mp4.part",
                             "My Clip.mp4", "notes", "Upper.MP4", "a.b.mp4", "copying.mp4"})
      std::ofstream(videos + "/" + name) << "x";
    std::filesystem::create_symlink(videos + "/kept.mp4", videos + "/link.mp4");
  };
  const std::string item =
      R"({"vid":"kept","sid":"s","name":"n","size":1,"file":"kept.mp4","token":"t","sent":0,"added":1.5})";
  const std::vector<std::string> everything = {"My Clip.mp4",   "Upper.MP4", "a.b.mp4",       "copying.mp4",
                                               "gone.mp4.part", "kept.mp4",  "kept.mp4.part", "link.mp4",
                                               "notes",         "stray.mov", "stray.mp4",     "sub.mp4"};

  const std::vector<std::string> unlisted = {"My Clip.mp4", "Upper.MP4", "a.b.mp4",
                                             "link.mp4",    "notes",     "sub.mp4"};

  // A state file that is there but does not read (or cannot be read): nothing is touched.
  for (const std::string& text : {std::string("{\"items\":["), std::string("unreadable")}) {
    std::filesystem::remove_all(root.path());
    std::filesystem::create_directories(root / "data");
    fill();
    if (text == "unreadable")
      std::filesystem::create_directories(state);  // a folder where the file should be
    else
      std::ofstream(state) << text;
    KeptLibrary kept(KeptPaths{videos, state});
    kept.load();
    EXPECT_EQ(entriesOf(videos), everything) << text;
  }
  // No state file at all: the library is empty, and every copy of its own is a stray.
  std::filesystem::remove_all(root.path());
  std::filesystem::create_directories(root / "data");
  fill();
  {
    KeptLibrary kept(KeptPaths{videos, state});
    kept.load();
    EXPECT_EQ(entriesOf(videos), unlisted);
  }

  std::filesystem::remove_all(root.path());
  std::filesystem::create_directories(root / "data");
  fill();
  std::ofstream(state) << R"({"items":[)" + item +
                              R"(],"prefs":{"auto":true,"keep_days":30,"paused":false}})";
  std::ofstream(root / "data/.kept-videos.json.tmp-a1B2c3") << "half";
  ::chmod(state.c_str(), 0644);
  KeptLibrary kept(KeptPaths{videos, state});
  kept.copying.emplace("copying", "copying.mp4");
  kept.load();
  EXPECT_EQ(entriesOf(videos), (std::vector<std::string>{"My Clip.mp4", "Upper.MP4", "a.b.mp4", "copying.mp4",
                                                         "kept.mp4", "link.mp4", "notes", "sub.mp4"}));
  ASSERT_EQ(kept.items.size(), 1u);
  EXPECT_EQ(entriesOf(root / "data"), (std::vector<std::string>{"kept-videos.json"}));
  EXPECT_EQ(modeOf(state), 0600u) << "a file from before it was kept private becomes private";
  EXPECT_EQ(modeOf(root / "data"), 0700u);
}

}  // namespace
}  // namespace lw
