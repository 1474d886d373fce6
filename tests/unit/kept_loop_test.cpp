/*
 * Drives the upload loop against a pretend service on virtual time, so waits of minutes and hours
 * are checked to the second without real waiting. add() writes a real file and lists its item,
 * startLoop() sets the loop going, and its requests reach Service::answer through the fake HTTP
 * client. The fixture records status notes, status queries and notifications, from which the tests
 * judge the order and timing of attempts. What the first attempt needs must be in place before
 * startLoop(), and a running loop has to be ended before the library is replaced. The last tests
 * check waitUpTo by itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes.h"
#include "kept/kept_library.h"
#include "kept/upload_loop.h"
#include "support/manual_loop.h"

using namespace std::chrono_literals;

namespace lw {
namespace {

using testing::FakeHttpClient;
using testing::SeenRequest;
using testing::startDetached;
using testing::TempFolder;
using Answer = FakeHttpClient::Answer;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr double kLaunch = 1'700'000'000.0;
const std::string kChecking = "Checking the connection\u2026";

// The service's side of the protocol: counts what it received; `fault` may answer instead.
struct Service {
  std::int64_t received = 0;
  bool complete = false;
  // Asked first for every request; no value passes the request on to the normal answer. An answer
  // given here leaves received and complete as they were, so a chunk it answers does not count as
  // stored.
  std::function<std::optional<Answer>(const SeenRequest&)> fault;

  Answer answer(const SeenRequest& r) {
    if (fault)
      if (auto a = fault(r)) return *a;
    if (r.method == "GET")
      return FakeHttpClient::reply(
          200, complete ? R"({"status":"complete"})"
                        : R"({"status":"uploading","received":)" + std::to_string(received) + "}");
    if (r.method == "POST") {
      complete = true;
      return FakeHttpClient::reply(200);
    }
    // 7 is the length of "offset=", and stoll stops at the first character that is no digit. A
    // chunk has to begin exactly at received; a gap or an overlap gets 409.
    const auto offset = std::stoll(r.url.substr(r.url.find("offset=") + 7));
    if (offset != received) return FakeHttpClient::reply(409);
    received += static_cast<std::int64_t>(r.body->size());
    return FakeHttpClient::reply(200, R"({"received":)" + std::to_string(received) + "}");
  }
};

class UploadLoopTest : public ::testing::Test {
 protected:
  UploadLoopTest() {
    makeLibrary();
    http.respond = [this](const SeenRequest& r) {
      // Noted before the answer is chosen, so injected failures count too. An attempt makes one
      // status query, so the tests use these times as the times of attempts.
      if (r.method == "GET") getTimes.push_back(elapsed());
      return service.answer(r);
    };
  }
  ~UploadLoopTest() override { endLoop(); }

  // In a folder of its own under `root` when `sub` is given.
  void makeLibrary(const std::string& sub = "") {
    const std::string base = sub.empty() ? std::string(root / "") : std::string(root / sub) + "/";
    kept = std::make_unique<KeptLibrary>(KeptPaths{base + "videos", base + "data/kept-videos.json"});
    // Wall time follows virtual time from kLaunch, so advancing the loop also ages items for
    // retention.
    kept->wallClock = [this] { return kLaunch + elapsed(); };
    kept->onChange = [this] {
      // Both lists grow together, so an index found in notes gives the time in noteTimes.
      notes.push_back(kept->status.note);
      noteTimes.push_back(elapsed());
    };
  }
  // The loop ends at its next step once the library is gone.
  void endLoop() {
    // The library has to go first, or the 60 seconds would let the uploads carry on. They pass on
    // the shared clock as well, so a test with several cases measures from a time it reads itself.
    kept.reset();
    loop.advance(60s);
  }
  void advanceTo(double t) {
    const double now = elapsed();
    if (t > now)
      loop.advance(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t - now)));
  }

  double elapsed() const { return std::chrono::duration<double>(loop.now() - start).count(); }

  // Puts the item straight into the list, with no save and no wake-up, so a loop that is already
  // waiting does not notice it. The token contains the vid, which lets a fault pick out one item
  // by its URL. The result is a copy; changing it does not touch the list.
  Item add(std::int64_t size, std::string vid = "v1") {
    Item item;
    item.vid = vid;
    item.sid = "s";
    item.name = "RACE0001.MP4";
    item.size = size;
    item.file = vid + ".mp4";
    item.token = "tok-" + vid;
    item.added = kLaunch - 100;
    std::ofstream(kept->folder + "/" + item.file, std::ios::binary)
        << std::string(static_cast<std::size_t>(size), 'x');
    kept->items.push_back(item);
    return item;
  }

  void startLoop(bool withClient = true) {
    UploadLoopContext context;
    if (withClient) context.http = [this] { return &http; };
    context.notify = [this](const std::string& title, const std::string& body) {
      notifications.push_back(title + " / " + body);
    };
    spawn(uploadLoop(*kept, std::move(context)));
    // Runs all that needs no time to pass, so an upload whose answers come at once is over when
    // this returns.
    loop.runUntilIdle();
  }

  ManualLoop loop;
  // Members are set up in the order they are declared, so this must stay below loop.
  Clock::time_point start = loop.now();
  TempFolder root;
  std::unique_ptr<KeptLibrary> kept;
  FakeHttpClient http;
  Service service;
  std::vector<std::string> notes;
  std::vector<double> noteTimes;
  std::vector<double> getTimes;
  std::vector<std::string> notifications;
};

TEST_F(UploadLoopTest, AnUploadRunsToTheNotificationWithItsStatusesInOrder) {
  add(10 * kMiB + 3);
  startLoop();
  EXPECT_EQ(notes, (std::vector<std::string>{kChecking, "", "", "", "", ""}));
  ASSERT_EQ(kept->items.size(), 1u);
  const auto& item = kept->items[0];
  ASSERT_TRUE(item.done_at);
  EXPECT_EQ(*item.done_at, kLaunch);
  EXPECT_EQ(item.sent, 10 * kMiB + 3);
  EXPECT_EQ(service.received, 10 * kMiB + 3);
  EXPECT_EQ(notifications, (std::vector<std::string>{"Video uploaded / RACE0001.MP4 is on Lapwarden now."}));
  // Nothing waits now: the status is idle and the loop sleeps.
  EXPECT_EQ(kept->status.note, "");
  EXPECT_FALSE(kept->status.active);
  EXPECT_FALSE(kept->status.mbps);
  EXPECT_EQ(getTimes.size(), 1u);
  loop.advance(3600s);
  EXPECT_EQ(getTimes.size(), 1u);
}

TEST_F(UploadLoopTest, TheScheduleOfEveryOutcome) {
  struct Case {
    std::string why;
    std::function<std::optional<Answer>(const SeenRequest&)> fault;
    std::string note;
    // Seconds from the moment the note appears, not from the start of the attempt, to the next
    // status query.
    double wait;
    std::int64_t fileBytes = kMiB;
  };
  // Answers the first request of one method with the fault and passes the rest, so the retry
  // succeeds. The flag lives behind a shared pointer, so the copies made for the case table and
  // the service all see it used.
  auto once = [](std::string method, Answer a) {
    auto used = std::make_shared<bool>(false);
    return [=](const SeenRequest& r) -> std::optional<Answer> {
      if (r.method != method || *used) return std::nullopt;
      *used = true;
      return a;
    };
  };
  // In the slow case 1,048,576 bytes take 2 seconds: 8,388,608 bits over 2 is 4,194,304 bit/s,
  // shown as 4.2 Mbit/s. That answer claims the whole file, but the service's own count stays at
  // 0, so the next status query reports 0.
  const std::vector<Case> cases = {
      {"no connection", once("GET", FakeHttpClient::noReply()),
       "No connection to Lapwarden. Trying again in 2 min.", 120},
      {"status query error", once("GET", FakeHttpClient::reply(500)),
       "The server said 500. Trying again in 10 min.", 600},
      {"chunk 409", once("PUT", FakeHttpClient::reply(409)), "Resuming", 5},
      {"connection lost", once("PUT", FakeHttpClient::noReply(30s)),
       "Connection lost. Trying again in 2 min.", 120},
      {"chunk error", once("PUT", FakeHttpClient::reply(502)),
       "Upload stopped: the server said 502. Trying again in 5 min.", 300},
      {"complete failed", once("POST", FakeHttpClient::reply(503)),
       "Couldn't finish the upload. Trying again in 2 min.", 120},
      {"slow", once("PUT", FakeHttpClient::reply(200, R"({"received":1048576})", 2s)),
       "Slow internet (4.2 Mbit/s): waiting for a faster connection. Checks again in 10 min.", 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    notes.clear();
    noteTimes.clear();
    getTimes.clear();
    service = Service{};
    service.fault = c.fault;
    const double began = elapsed();
    add(c.fileBytes);
    startLoop();
    // Some answers come late, such as the lost connection after 30 seconds, so time moves in steps
    // until the note shows, with a bound of 100 seconds.
    for (int i = 0; i < 100 && std::find(notes.begin(), notes.end(), c.note) == notes.end(); ++i)
      loop.advance(1s);
    const auto at = std::find(notes.begin(), notes.end(), c.note);
    ASSERT_NE(at, notes.end()) << notes.back();
    const double shownAt = noteTimes[static_cast<std::size_t>(at - notes.begin())];
    ASSERT_EQ(getTimes.size(), 1u);
    EXPECT_DOUBLE_EQ(getTimes[0], began);
    advanceTo(shownAt + c.wait - 1);
    EXPECT_EQ(getTimes.size(), 1u);
    advanceTo(shownAt + c.wait);
    ASSERT_EQ(getTimes.size(), 2u);
    EXPECT_DOUBLE_EQ(getTimes[1] - shownAt, c.wait);
    loop.advance(10s);
    EXPECT_TRUE(kept->items[0].done_at);
    // This case's loop ends before the next one starts its own.
    endLoop();
    makeLibrary();
  }
}

TEST_F(UploadLoopTest, ARetryKeepsTheLastSpeedAndADroppedItemLetsTheNextGo) {
  add(3 * kMiB, "first");
  add(kMiB, "second");
  service.fault = [this](const SeenRequest& r) -> std::optional<Answer> {
    if (r.method == "PUT" && service.received >= 2 * kMiB) return FakeHttpClient::reply(500);
    return std::nullopt;
  };
  startLoop();
  EXPECT_EQ(kept->status.note, "Upload stopped: the server said 500. Trying again in 5 min.");
  EXPECT_TRUE(kept->status.mbps);
  EXPECT_FALSE(kept->status.active);
  EXPECT_EQ(kept->items[0].sent, 2 * kMiB);
  // The service forgets the first token: that item goes with its file, and the next one follows at once.
  service = Service{};
  service.fault = [](const SeenRequest& r) -> std::optional<Answer> {
    if (r.url.find("tok-first") != std::string::npos) return FakeHttpClient::reply(404);
    return std::nullopt;
  };
  advanceTo(noteTimes.back() + 300);
  ASSERT_EQ(kept->items.size(), 1u);
  EXPECT_EQ(kept->items[0].vid, "second");
  EXPECT_FALSE(std::filesystem::exists(kept->folder + "/first.mp4"));
  EXPECT_TRUE(kept->items[0].done_at);
}

TEST_F(UploadLoopTest, AUserActionEndsALongWaitWithinASecond) {
  add(10 * kMiB);
  kept->prefs.paused = true;
  startLoop();
  EXPECT_EQ(kept->status.note, "Paused");
  loop.advance(1000s);
  // Even a paused loop asks the service once before it holds; the pause then stops further
  // attempts.
  EXPECT_EQ(getTimes.size(), 1u);
  kept->setPrefs({}, {}, false);  // unpaused, but automatic upload is now off
  // Both changes come before the loop runs again, so they cost one new attempt between them, not
  // two.
  kept->setPrefs(false, {}, {});
  loop.advance(1s);
  EXPECT_EQ(getTimes.size(), 2u);
  EXPECT_EQ(kept->status.note, "Waiting: automatic upload is off");
  loop.advance(500s);
  EXPECT_EQ(getTimes.size(), 2u);
  kept->uploadNow();
  loop.advance(1s);
  ASSERT_EQ(getTimes.size(), 3u);
  // The two wake-ups are 1 + 500 seconds apart.
  EXPECT_DOUBLE_EQ(getTimes[2] - getTimes[1], 501);
  // Forced: the first chunk is 8 MiB and the upload runs to the end; force ends when nothing waits.
  ASSERT_GE(http.requests.size(), 4u);
  // Requests 0 to 2 are the status queries counted above, so index 3 is the first chunk.
  EXPECT_EQ(http.requests[3].body->size(), static_cast<std::size_t>(8 * kMiB));
  EXPECT_TRUE(kept->items[0].done_at);
  EXPECT_FALSE(kept->force);
  // Nothing to do: a newly kept video ends that wait too.
  add(kMiB, "v2");
  // add() does not wake the loop; setting woken below does.
  loop.advance(100s);
  EXPECT_EQ(getTimes.size(), 3u);
  kept->woken = true;
  loop.advance(1s);
  EXPECT_EQ(getTimes.size(), 4u);
}

TEST_F(UploadLoopTest, AMeteredNetworkHoldsUntilItIsNotTheSwitchLetsUploadsGoOrOneIsAskedFor) {
  const std::string metered = "Waiting: the connection is metered";
  struct Case {
    std::string why;
    std::function<void(KeptLibrary&)> release;
    bool forced;
  };
  const std::vector<Case> cases = {
      {"the network is no longer metered",
       [](KeptLibrary& k) {
         k.metered = false;
         meteredChanged(k);
       },
       false},
      {"uploads are let go on metered networks",
       [](KeptLibrary& k) {
         k.setUploadOnMetered(true);
         meteredChanged(k);
       },
       false},
      {"an immediate upload", [](KeptLibrary& k) { k.uploadNow(); }, true},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    endLoop();
    makeLibrary("case" + std::to_string(run));
    service = Service{};
    getTimes.clear();
    http.requests.clear();
    add(10 * kMiB, "v" + std::to_string(++run));
    kept->metered = true;
    startLoop();
    EXPECT_EQ(kept->status.note, metered);
    EXPECT_FALSE(kept->status.active);
    ASSERT_EQ(http.requests.size(), 1u) << "held before its first chunk";
    // Word that changes nothing ends nothing: still metered, uploads still not let go on it.
    loop.advance(1000s);
    meteredChanged(*kept);
    loop.advance(1000s);
    EXPECT_EQ(getTimes.size(), 1u);

    c.release(*kept);
    loop.advance(1s);
    ASSERT_EQ(getTimes.size(), 2u) << "the wait did not end";
    EXPECT_NEAR(getTimes[1] - getTimes[0], 2000, 1.0);
    ASSERT_GE(http.requests.size(), 3u);
    // Two queries come first, so index 2 is the first chunk: 8 MiB when forced, 2 MiB otherwise.
    // The 10 MiB file is larger than both, so its end cannot cut either short.
    EXPECT_EQ(http.requests[2].body->size(), static_cast<std::size_t>(c.forced ? 8 * kMiB : 2 * kMiB));
    ASSERT_TRUE(kept->items[0].done_at);
    EXPECT_EQ(service.received, 10 * kMiB);
  }
}

TEST_F(UploadLoopTest, TheUsersOwnSwitchesNameTheWaitBeforeTheMeteredNetworkAndItsEndWakesNoneOfThem) {
  struct Case {
    Prefs prefs;
    std::string note;
  };
  const std::vector<Case> cases = {
      {{true, 30, true}, "Paused"},
      {{false, 30, false}, "Waiting: automatic upload is off"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    endLoop();
    makeLibrary("case" + std::to_string(run));
    getTimes.clear();
    add(kMiB, "v" + std::to_string(++run));
    kept->prefs = c.prefs;
    kept->metered = true;
    startLoop();
    EXPECT_EQ(kept->status.note, c.note);
    // The network is no obstacle now, but the user's own switch still is, so this news must not
    // cause another attempt.
    kept->metered = false;
    meteredChanged(*kept);
    loop.advance(1800s);
    EXPECT_EQ(getTimes.size(), 1u) << "the wait is not the network's to end";
  }
}

TEST_F(UploadLoopTest, AnActionDuringAnAttemptDoesNotShortenTheWaitAfterIt) {
  add(kMiB);
  service.fault = [this](const SeenRequest& r) -> std::optional<Answer> {
    // The query in hand is already in getTimes, so a size of 1 means the first one.
    if (r.method != "GET" || getTimes.size() > 1) return std::nullopt;
    loop.postAfter(5s, [this] { kept->uploadNow(); });  // while the query is out
    return FakeHttpClient::noReply(10s);
  };
  startLoop();
  // The action came at second 5 and the failure at second 10. The full 120 seconds count from the
  // failure, and the earlier action must not cut them short.
  loop.advance(10s);
  EXPECT_EQ(kept->status.note, "No connection to Lapwarden. Trying again in 2 min.");
  EXPECT_TRUE(kept->force);  // the action still counts for the next attempt
  loop.advance(119s);
  EXPECT_EQ(getTimes.size(), 1u);
  loop.advance(1s);
  EXPECT_EQ(getTimes.size(), 2u);
  EXPECT_EQ(http.requests[1].method, "GET");
  EXPECT_EQ(http.requests[2].body->size(), static_cast<std::size_t>(kMiB));
  EXPECT_TRUE(kept->items[0].done_at);
}

TEST_F(UploadLoopTest, RetentionRunsAtTheFirstPassThenAtMostHourly) {
  add(5, "done");
  kept->items[0].done_at = kLaunch - 30 * 86400.0;  // exactly keep_days ago: stays
  kept->items[0].sent = 5;
  startLoop();
  ASSERT_EQ(kept->items.size(), 1u);
  loop.advance(600s);
  // Empty arguments change no preference; the call serves to wake the loop. The item is already
  // 600 seconds past its 30 days here.
  kept->setPrefs({}, {}, {});  // a pass, but retention ran less than an hour ago
  loop.advance(1s);
  EXPECT_EQ(kept->items.size(), 1u);
  loop.advance(3000s);
  // 600 + 1 + 3000 seconds is 3601 since the first pass, just over the hour.
  kept->setPrefs({}, {}, {});
  loop.advance(1s);
  EXPECT_TRUE(kept->items.empty());
  EXPECT_FALSE(std::filesystem::exists(kept->folder + "/done.mp4"));
}

TEST_F(UploadLoopTest, AVanishedFileIsDroppedAndNoClientMeansNoConnection) {
  add(kMiB, "gone");
  std::filesystem::remove(kept->folder + "/gone.mp4");
  add(kMiB, "v2");
  startLoop(false);
  ASSERT_EQ(kept->items.size(), 1u);
  EXPECT_EQ(kept->items[0].vid, "v2");
  EXPECT_EQ(kept->status.note, "No connection to Lapwarden. Trying again in 2 min.");
  EXPECT_TRUE(http.requests.empty());
}

// What a user can send with a bug report: each attempt's outcome, and never the token that names it.
TEST_F(UploadLoopTest, EachAttemptLogsItsOutcomeOnceAndNeverItsToken) {
  testing::CapturedLog captured;
  add(kMiB, "gone");
  std::filesystem::remove(kept->folder + "/gone.mp4");
  add(kMiB, "v2");
  auto failedOnce = std::make_shared<bool>(false);
  service.fault = [failedOnce](const SeenRequest& r) -> std::optional<Answer> {
    // exchange returns the old flag and sets it, so only the first GET fails. The method is tested
    // first, so other requests do not use the flag up.
    if (r.method != "GET" || std::exchange(*failedOnce, true)) return std::nullopt;
    return FakeHttpClient::noReply();
  };
  startLoop();
  advanceTo(elapsed() + 120);
  // Clears the fault and the byte count; v3 would otherwise begin on a service that reports v2's
  // upload as complete.
  service = Service{};
  add(kMiB, "v3");
  kept->prefs.paused = true;
  // Nothing wakes the loop for v3, as the item and the pause are set directly. It is found because
  // the idle wait ends by itself within this hour.
  advanceTo(elapsed() + 3600);

  std::vector<std::string> outcomes;
  // Progress lines begin the same way, so the level is what keeps them out of this list.
  for (const auto& line : captured.all())
    if (line.level == log::Level::info && line.text.starts_with("upload of ")) outcomes.push_back(line.text);
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "upload of gone: dropped: the service no longer expects it",
                          "upload of v2: retry in 120 s: No connection to Lapwarden. Trying again in 2 min.",
                          "upload of v2: finished",
                          "upload of v3: held",
                      }));
  EXPECT_EQ(captured.containing("upload of v2: 1048576 of 1048576 bytes").size(), 1u);
  EXPECT_TRUE(captured.containing("tok-").empty());
}

// The service no longer knows the upload, but the disk takes no save: the item is back in the list
// with its file, and the loop asks again only after a long wait, not over and over at once.
TEST_F(UploadLoopTest, ADropTheDiskDidNotTakeKeepsTheItemAndWaitsBeforeAskingAgain) {
  add(kMiB);
  // A plain file where a folder is needed makes the save fail. The fault below answers 404 to
  // every status query, so only the failing save keeps the item listed.
  std::ofstream(root / "data") << "a file where the state's folder should be";
  service.fault = [](const SeenRequest& r) -> std::optional<Answer> {
    if (r.method == "GET") return FakeHttpClient::reply(404);
    return std::nullopt;
  };
  startLoop();
  ASSERT_EQ(kept->items.size(), 1u);
  EXPECT_EQ(kept->items[0].vid, "v1");
  EXPECT_TRUE(std::filesystem::exists(kept->folder + "/v1.mp4"));
  EXPECT_EQ(http.requests.size(), 1u);
  EXPECT_FALSE(kept->status.active);
  // The wait is 600 seconds, checked one second before and after. The obstacle goes in between, so
  // the second drop can be saved.
  advanceTo(599);
  EXPECT_EQ(http.requests.size(), 1u);
  std::filesystem::remove(root / "data");
  advanceTo(601);
  ASSERT_EQ(http.requests.size(), 2u);
  EXPECT_TRUE(kept->items.empty()) << "with room on the disk the drop goes through";
  EXPECT_FALSE(std::filesystem::exists(kept->folder + "/v1.mp4"));
}

TEST_F(UploadLoopTest, AnItemRemovedDuringItsUploadStillGetsItsNotification) {
  add(kMiB);
  service.fault = [this](const SeenRequest& r) -> std::optional<Answer> {
    // The removal starts while the chunk is being answered, and the chunk is then accepted as
    // usual, so the rest of the upload runs with no entry in the list.
    if (r.method == "PUT") startDetached(kept->remove("v1"));
    return std::nullopt;
  };
  startLoop();
  EXPECT_TRUE(kept->items.empty());
  EXPECT_EQ(notifications, (std::vector<std::string>{"Video uploaded / RACE0001.MP4 is on Lapwarden now."}));
}

// Kept again while its one chunk is on its way: the old upload completes with the old bytes, and the
// new copy is not taken for uploaded; it goes next, under its own token, with its own bytes.
TEST_F(UploadLoopTest, AVideoKeptAgainDuringItsUploadIsUploadedUnderItsOwnToken) {
  add(kMiB);
  // Answers for the new token alone, with a byte count of its own, so bytes sent under the wrong
  // token would show in the totals.
  Service renewed;
  service.fault = [&](const SeenRequest& r) -> std::optional<Answer> {
    if (r.url.find("tok-again") != std::string::npos) return renewed.answer(r);
    // After the swap the list no longer holds tok-v1, so this happens once. The copy keeps vid and
    // file name; token, size and bytes differ, so vid and name cannot tell the two apart.
    if (r.method == "PUT" && kept->items[0].token == "tok-v1") {
      Item again = kept->items[0];
      again.token = "tok-again";
      again.size = 2 * kMiB;
      std::ofstream(kept->folder + "/" + again.file, std::ios::binary) << std::string(2 * kMiB, 'y');
      kept->items = {again};
    }
    return std::nullopt;
  };
  startLoop();
  advanceTo(30);
  EXPECT_EQ(service.received, kMiB);
  EXPECT_TRUE(service.complete);
  EXPECT_EQ(renewed.received, 2 * kMiB);
  EXPECT_TRUE(renewed.complete);
  for (const auto& r : http.requests) {
    if (r.method == "PUT" && r.url.find("tok-again") != std::string::npos) {
      EXPECT_EQ(std::count(r.body->begin(), r.body->end(), 'y'), static_cast<long>(r.body->size()));
    }
  }
  ASSERT_EQ(kept->items.size(), 1u);
  EXPECT_EQ(kept->items[0].token, "tok-again");
  EXPECT_TRUE(kept->items[0].done_at.has_value());
  EXPECT_EQ(kept->items[0].sent, 2 * kMiB);
  EXPECT_EQ(notifications.size(), 2u);
}

TEST(UploadWaitTest, WholeSecondsEndedAtOnceByWoken) {
  ManualLoop loop;
  TempFolder root;
  KeptLibrary kept{KeptPaths{root / "v", root / "d/k.json"}};
  struct Case {
    double limit;
    std::optional<int> wakeAt;  // seconds into the wait
    double ends;
  };
  // Zero and negative limits end at once, and 2.5 is rounded up to 3. Woken at 10 seconds plus the
  // 500 ms added below, the hour-long wait ends at 10.5.
  for (const Case& c :
       {Case{0, {}, 0}, Case{-3, {}, 0}, Case{5, {}, 5}, Case{3600, 10, 10.5}, Case{2.5, {}, 3}}) {
    kept.woken = true;  // set before the wait: cleared when it begins
    const auto began = loop.now();
    bool done = false;
    auto body = [&]() -> Task<void> {
      auto wait = waitUpTo(kept, c.limit);
      co_await wait;
      done = true;
    };
    // A coroutine lambda reads its captures through the closure object, so that object must have a
    // name and outlive the coroutine; a temporary would be gone by the time the coroutine resumes.
    auto closure = body;
    spawn(closure());
    if (c.wakeAt) {
      loop.advance(std::chrono::seconds(*c.wakeAt) + 500ms);
      kept.woken = true;
    }
    while (!done) loop.advance(100ms);
    // Time moves in steps of 100 ms, so the end can be seen up to 0.1 seconds late; 0.11 allows
    // for that.
    EXPECT_NEAR(std::chrono::duration<double>(loop.now() - began).count(), c.ends, 0.11) << c.limit;
    EXPECT_FALSE(kept.woken);
  }
}

// An idle loop must not wake the process: a long wait is one timer, not one per second.
TEST(UploadWaitTest, AWaitIsOneTimerNotATick) {
  ManualLoop loop;
  TempFolder root;
  KeptLibrary kept{KeptPaths{root / "v", root / "d/k.json"}};
  bool done = false;
  auto body = [&]() -> Task<void> {
    auto wait = waitUpTo(kept, 3600);
    co_await wait;
    done = true;
  };
  auto closure = body;
  spawn(closure());
  // Half the limit has passed and the wait must still be on; the other half below ends it.
  loop.advance(std::chrono::seconds(1800));
  EXPECT_FALSE(done);
  EXPECT_EQ(loop.pendingTimers(), 1u);
  loop.advance(std::chrono::seconds(1800));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace lw
