// The desktop following the kept videos' work: suspend held while a copy or an upload runs, the launcher
// badge, and a returning network ending a wait for the connection. Virtual time throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes.h"
#include "kept/desktop_follow.h"
#include "kept/keep.h"
#include "kept/kept_library.h"
#include "kept/upload_loop.h"
#include "support/manual_loop.h"

using namespace std::chrono_literals;

namespace lw {
namespace {

using testing::FakeHttpClient;
using testing::FakeNetworkMonitor;
using testing::TempFolder;
using Answer = FakeHttpClient::Answer;

constexpr std::int64_t kMiB = 1024 * 1024;

// Records each call with the virtual time at which it came, so tests can check both the order and
// the moment of a release.
class FakeSleepInhibitor final : public SleepInhibitor {
 public:
  explicit FakeSleepInhibitor(std::function<double()> clock) : clock_(std::move(clock)) {}
  void inhibit(const std::string& reason) override { calls.push_back({"inhibit " + reason, clock_()}); }
  void release() override { calls.push_back({"release", clock_()}); }
  // The defaulted comparison lets whole call lists be compared, times included. That works with
  // exact doubles where the expected time is 0; later times are checked with a tolerance.
  struct Call {
    std::string what;
    double at;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;

 private:
  std::function<double()> clock_;
};

// Keeps every update, repeated ones too, so a badge sent twice in a row can be detected.
class FakeLauncherEntry final : public LauncherEntry {
 public:
  void update(const LauncherBadge& badge) override { badges.push_back(badge); }
  std::vector<LauncherBadge> badges;
};

// The service's side of the upload protocol, counting what it received for each upload token; `fault`
// may answer instead.
struct Service {
  std::map<std::string, std::int64_t> received;
  std::set<std::string> complete;
  Clock::duration chunkTime{};
  std::function<std::optional<Answer>(const testing::SeenRequest&)> fault;

  static std::string tokenOf(const testing::SeenRequest& r) {
    for (const auto& [name, value] : r.headers)
      if (name == "X-Upload-Token") return value;
    return {};
  }
  Answer answer(const testing::SeenRequest& r) {
    if (fault)
      if (auto a = fault(r)) return *a;
    const std::string token = tokenOf(r);
    if (r.method == "GET")
      return FakeHttpClient::reply(200, complete.count(token) ? R"({"status":"complete"})"
                                                              : R"({"status":"uploading","received":)" +
                                                                    std::to_string(received[token]) + "}");
    if (r.method == "POST") {
      complete.insert(token);
      return FakeHttpClient::reply(200);
    }
    received[token] += static_cast<std::int64_t>(r.body->size());
    return FakeHttpClient::reply(200, R"({"received":)" + std::to_string(received[token]) + "}", chunkTime);
  }
};

std::function<std::optional<Answer>(const testing::SeenRequest&)> once(std::string method, Answer a) {
  auto used = std::make_shared<bool>(false);
  return [=](const testing::SeenRequest& r) -> std::optional<Answer> {
    if (r.method != method || *used) return std::nullopt;
    *used = true;
    return a;
  };
}

class KeptDesktopTest : public ::testing::Test {
 protected:
  KeptDesktopTest() {
    kept = std::make_unique<KeptLibrary>(KeptPaths{root / "videos", root / "data/kept-videos.json"});
    kept->wallClock = [this] { return 1'700'000'000.0 + elapsed(); };
    http.respond = [this](const testing::SeenRequest& r) {
      if (r.method == "GET") getTimes.push_back(elapsed());
      return service.answer(r);
    };
  }
  ~KeptDesktopTest() override {
    kept.reset();
    // Long enough for a request still on its way (at most the 900 s limit) to end, so the loop's frame
    // finishes instead of leaking.
    loop.advance(901s);
  }

  double elapsed() const { return std::chrono::duration<double>(loop.now() - start).count(); }
  // A moment already past is ignored, because the clock only moves forward.
  void advanceTo(double t) {
    if (t > elapsed())
      loop.advance(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t - elapsed())));
  }

  // Writes a real file of the given size and puts the item straight into the library, without
  // announcing it. The vid also forms the token, so items need different vids for the service to
  // count them apart.
  void add(std::int64_t size, const std::string& vid) {
    Item item;
    item.vid = vid;
    item.sid = "s";
    item.name = vid + ".MP4";
    item.size = size;
    item.file = vid + ".mp4";
    item.token = "tok-" + vid;
    std::ofstream(kept->folder + "/" + item.file, std::ios::binary)
        << std::string(static_cast<std::size_t>(size), 'x');
    kept->items.push_back(item);
  }

  // The loop with the desktop following it, as the hub starts them.
  void startLoop() {
    UploadLoopContext context;
    context.http = [this] { return &http; };
    followMeteredNetwork(*kept, network);
    spawn(uploadLoop(*kept, std::move(context)));
    followKeptWork(*kept, &inhibitor, &launcher);
    wakeWhenNetworkReturns(*kept, network);
    loop.runUntilIdle();
  }

  // The source is taken by value because the coroutine can outlive the caller's temporary string.
  // The flag it points to must live until the copy ends, and stays false if keep throws.
  Task<void> keepVideo(std::string source, bool* done) {
    co_await keep(*kept, std::move(source), "lap7", "s1", "tok");
    *done = true;
  }

  // Virtual time until the note shows; returns when it did.
  double waitForNote(const std::string& note) {
    // Moves in steps of one second for at most 200, so the returned time can be up to a second
    // late. The comparisons built on it allow 1.0 for that reason.
    for (int i = 0; i < 200 && kept->status.note != note; ++i) loop.advance(1s);
    EXPECT_EQ(kept->status.note, note);
    return elapsed();
  }

  ManualLoop loop;
  // Taken from the loop, so it must stay declared after it. The times in these tests count from
  // here.
  Clock::time_point start = loop.now();
  TempFolder root;
  std::unique_ptr<KeptLibrary> kept;
  FakeHttpClient http;
  Service service;
  std::vector<double> getTimes;
  FakeSleepInhibitor inhibitor{[this] { return elapsed(); }};
  FakeNetworkMonitor network;
  FakeLauncherEntry launcher;
};

TEST_F(KeptDesktopTest, TheNetworkComingBackEndsOnlyAWaitForTheConnection) {
  struct Case {
    std::string why;
    std::function<std::optional<Answer>(const testing::SeenRequest&)> fault;
    std::string note;
    bool available;   // what the network reports
    double changeAt;  // this long after the note
    double wait;      // from the note to the next status query
  };
  const std::vector<Case> cases = {
      {"no connection, network back", once("GET", FakeHttpClient::noReply()),
       "No connection to Lapwarden. Trying again in 2 min.", true, 30, 30},
      {"connection lost, network back", once("PUT", FakeHttpClient::noReply(3s)),
       "Connection lost. Trying again in 2 min.", true, 30, 30},
      {"no connection, network gone", once("GET", FakeHttpClient::noReply()),
       "No connection to Lapwarden. Trying again in 2 min.", false, 30, 120},
      {"the service answered", once("GET", FakeHttpClient::reply(500)),
       "The server said 500. Trying again in 10 min.", true, 30, 600},
      {"the service is resuming", once("PUT", FakeHttpClient::reply(409)), "Resuming", true, 3, 5},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string folder = root / ("case" + std::to_string(++run));
    kept = std::make_unique<KeptLibrary>(KeptPaths{folder + "/videos", folder + "/state.json"});
    network.subscribers.clear();
    service = Service{};
    service.fault = c.fault;
    getTimes.clear();
    add(kMiB, "v1");
    startLoop();
    const double shownAt = waitForNote(c.note);
    ASSERT_EQ(getTimes.size(), 1u);
    advanceTo(shownAt + c.changeAt);
    EXPECT_EQ(getTimes.size(), 1u);
    network.change(c.available);
    loop.runUntilIdle();
    if (c.wait > c.changeAt) {
      EXPECT_EQ(getTimes.size(), 1u) << "the wait ended early";
      advanceTo(shownAt + c.wait - 1);
      EXPECT_EQ(getTimes.size(), 1u) << "the wait ended early";
      advanceTo(shownAt + c.wait);
    }
    ASSERT_EQ(getTimes.size(), 2u) << "the wait did not end";
    EXPECT_NEAR(getTimes[1] - shownAt, c.wait, 1.0);
    loop.advance(10s);
    EXPECT_TRUE(kept->items[0].done_at);
    kept.reset();
    loop.advance(60s);
  }
}

TEST_F(KeptDesktopTest, TheNetworkComingBackWhileNothingWaitsForItChangesNothing) {
  add(kMiB, "v1");
  kept->prefs.paused = true;
  startLoop();
  waitForNote("Paused");
  const auto queries = getTimes.size();
  network.change(true);
  // Ten minutes is as long as the longest retry wait in the table above, so a wait started by
  // mistake would have time to show itself as a query.
  loop.advance(600s);
  EXPECT_EQ(getTimes.size(), queries);
  EXPECT_EQ(kept->status.note, "Paused");
}

TEST_F(KeptDesktopTest, AMeteredNetworkHoldsTheUploadUntilTheDesktopSaysItIsNot) {
  add(4 * kMiB, "v1");
  network.meteredNow = true;  // known from the start
  startLoop();
  EXPECT_TRUE(kept->metered);
  const double heldAt = waitForNote("Waiting: the connection is metered");
  EXPECT_EQ(http.requests.size(), 1u) << "nothing but the status query goes out";
  EXPECT_TRUE(inhibitor.calls.empty() || inhibitor.calls.back().what == "release")
      << "a held upload keeps no one awake";
  // The configuration changing while still metered, or word of the same state again, ends nothing.
  advanceTo(heldAt + 60);
  network.change(true);
  network.setMetered(true);
  advanceTo(heldAt + 600);
  EXPECT_EQ(getTimes.size(), 1u);

  network.setMetered(false);
  loop.advance(1s);
  ASSERT_EQ(getTimes.size(), 2u) << "the wait did not end";
  EXPECT_NEAR(getTimes[1] - heldAt, 600, 1.0);
  for (int i = 0; i < 60 && !kept->items[0].done_at; ++i) loop.advance(1s);
  EXPECT_TRUE(kept->items[0].done_at);

  // Turning metered in the middle of the next upload holds it after its chunk in flight.
  add(20 * kMiB, "v2");
  service.fault = [this](const testing::SeenRequest& r) -> std::optional<Answer> {
    if (r.method == "PUT" && !network.meteredNow) network.setMetered(true);
    return std::nullopt;
  };
  kept->woken = true;
  waitForNote("Waiting: the connection is metered");
  EXPECT_EQ(service.received["tok-v2"], 2 * kMiB);
}

TEST_F(KeptDesktopTest, SuspendIsHeldFromTheCopyThroughItsUploadAndReleasedASecondAfter) {
  startLoop();
  EXPECT_TRUE(inhibitor.calls.empty()) << "nothing runs at start";
  std::ofstream(root / "RACE.MP4", std::ios::binary) << std::string(3 * kMiB, 'v');
  service.chunkTime = 500ms;  // fast enough not to count as a slow connection
  bool copied = false;
  spawn(keepVideo(root / "RACE.MP4", &copied));
  loop.runUntilIdle();
  ASSERT_TRUE(copied);
  // Both calls carry time 0 and no release lies between them, so there is no moment without a
  // hold.
  EXPECT_EQ(inhibitor.calls,
            (std::vector<FakeSleepInhibitor::Call>{{"inhibit Copying videos for Lapwarden", 0},
                                                   {"inhibit Uploading videos to Lapwarden", 0}}))
      << "the copy hands over to its upload without letting the computer sleep";
  for (int i = 0; i < 60 && !kept->items[0].done_at; ++i) loop.advance(1s);
  ASSERT_TRUE(kept->items[0].done_at);
  const double done = elapsed();
  // The clock moves only in the loop above, so this shows that the upload was still running after
  // the copy and took virtual time.
  EXPECT_GE(done, 1.0);
  loop.advance(2s);
  ASSERT_EQ(inhibitor.calls.size(), 3u);
  EXPECT_EQ(inhibitor.calls[2].what, "release");
  EXPECT_NEAR(inhibitor.calls[2].at, done + 1, 1.0);
  // Idle from then on: nothing more is asked of the session manager.
  loop.advance(7200s);
  EXPECT_EQ(inhibitor.calls.size(), 3u);
}

TEST_F(KeptDesktopTest, AFailedCheckHoldsSuspendOnlyWhileItRuns) {
  // The query hangs for two seconds before it fails, so there is a stretch of real work during
  // which suspend must be held.
  service.fault = once("GET", FakeHttpClient::noReply(2s));
  add(kMiB, "v1");
  startLoop();
  const double shownAt = waitForNote("No connection to Lapwarden. Trying again in 2 min.");
  loop.advance(2s);
  // One hold and one release: the two-minute wait for the next try does not keep the computer
  // awake.
  ASSERT_EQ(inhibitor.calls.size(), 2u);
  EXPECT_EQ(inhibitor.calls[0], (FakeSleepInhibitor::Call{"inhibit Uploading videos to Lapwarden", 0}));
  EXPECT_EQ(inhibitor.calls[1].what, "release");
  EXPECT_NEAR(inhibitor.calls[1].at, shownAt + 1, 1.0);
}

// A status query moves no bytes: with uploads paused, a service that never answers it (each query ends at
// the 900 s timeout, then the 2 min wait) must not keep the computer awake.
TEST_F(KeptDesktopTest, APausedUploadWhoseCheckNeverAnswersLetsTheComputerSleep) {
  service.fault = [](const testing::SeenRequest& r) -> std::optional<Answer> {
    if (r.method == "GET") return FakeHttpClient::noReply(900s);
    return std::nullopt;
  };
  add(kMiB, "v1");
  kept->prefs.paused = true;
  startLoop();
  loop.advance(2100s);
  EXPECT_GE(getTimes.size(), 2u);
  EXPECT_TRUE(inhibitor.calls.empty()) << inhibitor.calls.front().what;
}

// Bytes on their way hold suspend whatever the preferences say: a chunk in flight when the user pauses,
// and the complete request a paused upload still sends when the service has every byte.
TEST_F(KeptDesktopTest, SuspendIsHeldWhileAChunkOrTheCompleteRequestIsOnItsWay) {
  struct Case {
    std::string what;
    bool pausedFirst;  // paused before the loop starts; else paused while the first chunk goes out
    std::string slowMethod;
  };
  const std::vector<Case> cases = {
      {"a chunk in flight when the user pauses", false, "PUT"},
      {"the complete request of a paused upload", true, "POST"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = root / ("case" + std::to_string(++run));
    kept = std::make_unique<KeptLibrary>(KeptPaths{folder + "/videos", folder + "/state.json"});
    inhibitor.calls.clear();
    service = Service{};
    add(3 * kMiB, "v1");
    if (c.pausedFirst) service.received["tok-v1"] = 3 * kMiB;
    kept->prefs.paused = c.pausedFirst;
    http.whileSending = [this](const testing::SeenRequest&) {
      kept->setPrefs(std::nullopt, std::nullopt, true);
    };
    auto slowed = std::make_shared<bool>(false);
    service.fault = [this, slowed,
                     slow = c.slowMethod](const testing::SeenRequest& r) -> std::optional<Answer> {
      if (r.method != slow || std::exchange(*slowed, true)) return std::nullopt;
      const auto fault = std::exchange(service.fault, nullptr);
      auto answer = service.answer(r);
      service.fault = fault;
      answer.delay = 30s;
      return answer;
    };
    const double began = elapsed();
    startLoop();
    loop.advance(20s);
    ASSERT_EQ(inhibitor.calls.size(), 1u) << "released while bytes were on their way";
    EXPECT_EQ(inhibitor.calls[0], (FakeSleepInhibitor::Call{"inhibit Uploading videos to Lapwarden", began}));
    loop.advance(20s);
    ASSERT_EQ(inhibitor.calls.size(), 2u);
    EXPECT_EQ(inhibitor.calls[1].what, "release");
    EXPECT_NEAR(inhibitor.calls[1].at, began + 31, 1.0);
    http.whileSending = nullptr;
    kept.reset();
    loop.advance(60s);
  }
}

TEST_F(KeptDesktopTest, TheLauncherShowsTheRunningUploadAndTheQueueThenClearsOnce) {
  service.chunkTime = 200ms;  // fast enough not to count as a slow connection
  add(3 * kMiB, "a");
  add(kMiB, "b");
  startLoop();
  for (int i = 0; i < 120 && (kept->items[0].waiting() || kept->items[1].waiting()); ++i) loop.advance(1s);
  ASSERT_FALSE(kept->items[1].waiting());
  // A further hour gives stray updates time to appear; the clearing badge must still be the last
  // one.
  loop.advance(3600s);

  const auto& badges = launcher.badges;
  // Spells out the badges as (progress, count) pairs, so a failed check below prints the whole
  // sequence.
  std::string seen;
  for (const auto& b : badges)
    seen += "(" + (b.progress ? std::to_string(*b.progress) : "-") + ", " +
            (b.count ? std::to_string(*b.count) : "-") + ") ";
  SCOPED_TRACE(seen);
  ASSERT_GE(badges.size(), 4u);
  EXPECT_EQ(badges.front(), (LauncherBadge{0.0, 2}));
  // While "a" runs: two waiting, its share growing to the end; then one waiting, "b" from 0.
  double last = -1;
  std::size_t i = 0;
  for (; i < badges.size() && badges[i].count == 2; ++i) {
    ASSERT_TRUE(badges[i].progress);
    EXPECT_GT(*badges[i].progress, last);
    last = *badges[i].progress;
  }
  // Progress has to move while "a" is uploading; a lone badge at 0 would not be enough.
  EXPECT_GT(last, 0.0);
  ASSERT_LT(i, badges.size());
  EXPECT_EQ(badges[i], (LauncherBadge{0.0, 1}));
  EXPECT_EQ(badges.back(), LauncherBadge{}) << "one clearing update when the work ends";
  // Compares neighbours, so it stops one short of the end. The last badge is the only one that may
  // be empty.
  for (std::size_t k = 0; k + 1 < badges.size(); ++k) {
    EXPECT_FALSE(badges[k].empty()) << k;
    EXPECT_NE(badges[k], badges[k + 1]) << "the same badge sent twice at " << k;
  }
}

TEST_F(KeptDesktopTest, TheLauncherIsLeftAloneWhileIdleAndCountsWhatWaitsWhenPaused) {
  startLoop();
  loop.advance(7200s);
  EXPECT_TRUE(launcher.badges.empty());
  EXPECT_TRUE(inhibitor.calls.empty());

  // The items are added without an announcement, so the idle loop does not know of them until
  // uploadNow wakes it.
  kept->prefs.paused = true;
  add(kMiB, "a");
  add(kMiB, "b");
  kept->uploadNow();  // wakes the loop; uploadNow also unpauses, so pause again at once
  kept->setPrefs(std::nullopt, std::nullopt, true);
  loop.advance(10s);
  ASSERT_FALSE(launcher.badges.empty());
  // Nothing is uploading, so there is no progress to show, but both paused videos still count as
  // waiting.
  EXPECT_EQ(launcher.badges.back(), (LauncherBadge{std::nullopt, 2}));
}

}  // namespace
}  // namespace lw
