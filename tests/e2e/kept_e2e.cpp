// Kept videos in the real app: the page keeps a scanned video, the upload loop sends it to the stand-in
// service and the desktop shows "Video uploaded"; an immediate upload ends a wait, a pause lets the
// chunk in flight finish, and a killed app resumes where the service stopped counting.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "harness.h"
#include "kept_fixture.h"
#include "peers/peer_client.h"

namespace lw::e2e {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kMiB = 1024 * 1024;

class KeptE2e : public E2eTest {
 protected:
  KeptE2e() { launchApp = false; }

  // A card with one video, the chooser and notification peers, and the app; returns the video's file id.
  std::int64_t launchWithCard(const std::string& name, const std::string& bytes) {
    offerCardWithVideo(h, name, bytes);
    h.startPeer("notification_peer", {notifications().string()});
    h.waitForBusName("org.freedesktop.Notifications");
    h.launchApp({.env = {{"GTK_USE_PORTAL", "1"}}});
    return pickVideo(h, name);
  }

  Json service(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return serviceCall(h, method, path, body);
  }
  std::string newToken(std::int64_t size) { return newUploadToken(h, size); }
  Json upload(const std::string& token) { return service("GET", "/__control/uploads/" + token); }
  void faults(const Json& rules) { service("POST", "/__control/faults", rules); }

  // Opens the kept page with these steps; returns the report mark from before it opened.
  size_t runSteps(const Json& steps) {
    const size_t mark = h.reportMark();
    h.openPage("/__e2e/pages/kept.html?steps=" + urlEncode(steps.dump()));
    return mark;
  }
  Json step(size_t mark, int index, std::chrono::seconds timeout = kWait) {
    return h.waitReport({{"page", "kept"}, {"kind", "step"}, {"index", index}}, mark, timeout);
  }
  Json waitNotification(const std::string& summary) {
    return peer::waitRecord(
        notifications(), [&](const Json& r) { return r.value("summary", "") == summary; },
        "the notification \"" + summary + "\"", 0, std::chrono::seconds(60),
        [this] { return h.appRunning(); });
  }
  fs::path notifications() const { return h.root() / "notifications.jsonl"; }

  static Json keepStep(std::int64_t id, const std::string& vid, const std::string& token) {
    return {{"call", "keep_video"}, {"args", {{"id", id}, {"vid", vid}, {"sid", "s1"}, {"token", token}}}};
  }
};

TEST_F(KeptE2e, ThePageKeepsAScannedVideoAndItsUploadEndsInVideoUploaded) {
  const std::string bytes = randomBytes(10 * kMiB, 1);
  const std::int64_t id = launchWithCard("RACE0001.MP4", bytes);
  const std::string token = newToken(10 * kMiB);

  const size_t mark = runSteps(Json::array({keepStep(id, "lap7", token)}));
  const Json kept = step(mark, 0, std::chrono::seconds(60))["result"];
  EXPECT_EQ(kept, (Json{{"ok", true}, {"type", "undefined"}, {"value", nullptr}}));

  // The page's reports of its events travel on their own requests: each is waited for, in any order.
  h.waitReport({{"page", "kept"},
                {"kind", "event"},
                {"name", "keep-progress"},
                {"payload", {{"vid", "lap7"}, {"done", 4194304}, {"size", 10485760}}}},
               mark);
  const auto keptChanged = [&](const std::function<bool(const Json&)>& match) {
    return [match](const Json& r) {
      return r.value("page", "") == "kept" && r.value("kind", "") == "event" && r["name"] == "kept-changed" &&
             match(r["payload"]);
    };
  };
  const auto lists = [](const Json& snapshot, const std::function<bool(const Json&)>& match) {
    for (const auto& item : snapshot["items"])
      if (match(item)) return true;
    return false;
  };
  h.waitReport(
      keptChanged([&](const Json& s) { return lists(s, [](const Json& i) { return i["vid"] == "lap7"; }); }),
      "a kept-changed listing the new video", mark);

  const Json shown = waitNotification("Video uploaded");
  EXPECT_EQ(shown["body"], "RACE0001.MP4 is on Lapwarden now.");
  const Json record = upload(token);
  EXPECT_EQ(record["status"], "complete");
  EXPECT_EQ(record["sha256"], sha256Hex(bytes));
  // The page saw the upload go by: the speed after a chunk, then the item done (its reports may come
  // after the notification).
  h.waitReport(keptChanged([](const Json& s) {
                 return s["status"]["active"] == "lap7" && s["status"]["mbps"].is_number();
               }),
               "a kept-changed with the upload's speed", mark);
  h.waitReport(keptChanged([&](const Json& s) {
                 return lists(s, [](const Json& i) { return i["vid"] == "lap7" && !i["done_at"].is_null(); });
               }),
               "a kept-changed with the video done", mark);
}

// Saves are written in the background, one at a time, later ones folded into the newest: the last of
// two quick changes is what a quit leaves on disk.
TEST_F(KeptE2e, TheLastChangesBeforeQuittingAreOnDisk) {
  h.launchApp();
  const size_t mark = runSteps(Json::array({
      {{"call", "kept_prefs"}, {"args", {{"keepDays", 3}}}},
      {{"call", "kept_prefs"}, {"args", {{"keepDays", 9}}}},
  }));
  ASSERT_EQ(step(mark, 1)["result"]["value"]["prefs"]["keep_days"], 9);
  h.activateAction("quit");
  EXPECT_EQ(h.waitForAppExit(), 0);
  std::ifstream stateFile(h.appDataDir() / "kept-videos.json");
  const Json state = Json::parse(stateFile, nullptr, false);
  ASSERT_TRUE(state.is_object()) << "no readable state file after quitting";
  EXPECT_EQ(state["prefs"]["keep_days"], 9) << state.dump();
}

TEST_F(KeptE2e, UploadNowEndsTheWaitAtOnce) {
  const std::string bytes = randomBytes(3 * kMiB, 2);
  const std::int64_t id = launchWithCard("RACE0002.MP4", bytes);
  const std::string token = newToken(3 * kMiB);

  const size_t mark = runSteps(Json::array({
      {{"call", "kept_prefs"}, {"args", {{"auto", false}}}},
      keepStep(id, "lap8", token),
      {{"until", "note"}, {"note", "Waiting: automatic upload is off"}},
      {{"call", "kept_upload_now"}},
      {{"until", "note"}, {"note", "Checking the connection\u2026"}},
  }));
  const Json asked = step(mark, 3);
  EXPECT_EQ(asked["result"]["value"]["force"], true);
  const Json started = step(mark, 4, std::chrono::seconds(60));
  // The wait that ended was up to an hour long; a minute, even on a loaded machine, shows it was cut short.
  EXPECT_LT(started["at"].get<double>() - asked["at"].get<double>(), 60000.0);
  waitNotification("Video uploaded");
  EXPECT_EQ(upload(token)["sha256"], sha256Hex(bytes));
}

TEST_F(KeptE2e, PausingLetsTheChunkInFlightFinishAndSendsNoMore) {
  const std::string bytes = randomBytes(24 * kMiB, 3);
  const std::int64_t id = launchWithCard("RACE0003.MP4", bytes);
  const std::string token = newToken(24 * kMiB);
  // 8 MiB chunks (an immediate upload) at 4 MB/s: each is two seconds on its way, still above the slow
  // line (a pause clears the immediate upload, so the chunk's speed is checked).
  faults({{"on", "chunk"}, {"fault", "throttle"}, {"rate", 4000000}, {"times", "always"}});

  const size_t mark = runSteps(Json::array({
      {{"call", "kept_prefs"}, {"args", {{"auto", false}}}},
      keepStep(id, "lap9", token),
      {{"until", "note"}, {"note", "Waiting: automatic upload is off"}},
      {{"call", "kept_upload_now"}},
      {{"until", "note"}, {"note", "Checking the connection\u2026"}},
      // A chunk is on its way once the service has some of its bytes.
      {{"until", "upload"}, {"token", token}, {"received", 1}},
      {{"call", "kept_prefs"}, {"args", {{"paused", true}}}},
      {{"until", "note"}, {"note", "Paused"}},
  }));
  const Json paused = step(mark, 7, std::chrono::seconds(60))["result"];
  std::int64_t sent = -1;
  for (const auto& item : paused["items"])
    if (item["vid"] == "lap9") sent = item["sent"];
  // The chunk in flight when the pause came is counted (on a slow machine the pause may land in a later
  // chunk than the first: whole chunks either way).
  EXPECT_GT(sent, 0) << "the chunk in flight when the pause came is counted";
  EXPECT_EQ(sent % (8 * kMiB), 0) << sent;
  // Nothing more goes out while paused.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Json record = upload(token);
  EXPECT_EQ(record["received"], sent);
  int putCount = 0;
  for (const auto& r : record["requests"]) putCount += r["method"] == "PUT";
  EXPECT_EQ(putCount, sent / (8 * kMiB)) << record.dump();
}

TEST_F(KeptE2e, AKilledAppResumesWithoutSendingAgainWhatTheServiceConfirmed) {
  const std::string bytes = randomBytes(40 * kMiB, 4);
  const std::int64_t id = launchWithCard("RACE0004.MP4", bytes);
  const std::string token = newToken(40 * kMiB);
  // Slow enough to kill the app between chunks and in the middle of one, fast enough not to count as slow.
  faults({{"on", "chunk"}, {"fault", "throttle"}, {"rate", 4000000}, {"times", "always"}});
  const size_t mark = runSteps(Json::array({keepStep(id, "lap10", token)}));
  ASSERT_EQ(step(mark, 0, std::chrono::seconds(60))["result"]["ok"], true);

  // The end of what the logged requests stored: bytes beyond it belong to a chunk still on its way.
  const auto loggedEnd = [](const Json& record) -> std::int64_t {
    const Json& requests = record["requests"];
    for (auto r = requests.rbegin(); r != requests.rend(); ++r)
      if ((*r)["method"] == "PUT" && (*r)["offset"].is_number())
        return (*r)["offset"].get<std::int64_t>() + (*r)["stored"].get<std::int64_t>();
    return 0;
  };
  // Killed in the middle of a chunk after two were accepted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int accepted = 0;
    const Json record = upload(token);
    for (const auto& r : record["requests"]) accepted += r["method"] == "PUT" && r["status"] == 200;
    if (accepted >= 2 && record["received"].get<std::int64_t>() > loggedEnd(record)) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << upload(token).dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(h.app()->pid(), SIGKILL);
  h.waitForAppExit();
  // What the killed app had handed to its socket still arrives (slowly, through the throttle); the count
  // is final once the cut request is logged (answered or not) with every byte received and nothing more
  // comes.
  Json before = upload(token);
  for (auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Json now = upload(token);
    const Json& last = now["requests"].back();
    const bool cutLogged = last["method"] == "PUT" && loggedEnd(now) == now["received"].get<std::int64_t>();
    const bool still = now["received"] == before["received"];
    // The newer record: it is the one that logs the cut request.
    before = now;
    if (cutLogged && still) break;
    ASSERT_LT(std::chrono::steady_clock::now(), settle) << now.dump();
  }
  const std::int64_t confirmed = before["received"];
  const size_t requestsBefore = before["requests"].size();
  ASSERT_LT(confirmed, 40 * kMiB);
  // The state file the killed app left reads, and still lists the video.
  std::ifstream stateFile(h.appDataDir() / "kept-videos.json");
  const Json state = Json::parse(stateFile, nullptr, false);
  ASSERT_TRUE(state.is_object()) << "unreadable state file after the kill";
  ASSERT_EQ(state["items"].size(), 1u);
  EXPECT_EQ(state["items"][0]["vid"], "lap10");

  h.launchApp();
  waitNotification("Video uploaded");
  const Json after = upload(token);
  EXPECT_EQ(after["sha256"], sha256Hex(bytes));
  bool first = true;
  for (size_t i = requestsBefore; i < after["requests"].size(); ++i) {
    const Json& r = after["requests"][i];
    if (r["method"] != "PUT") continue;
    EXPECT_GE(r["offset"].get<std::int64_t>(), confirmed) << "a confirmed byte was sent again: " << r.dump();
    if (first) {
      EXPECT_EQ(r["offset"], confirmed) << "the upload resumed at the service's count";
    }
    first = false;
  }
  EXPECT_FALSE(first) << "no chunk was sent after the restart";
}

}  // namespace
}  // namespace lw::e2e
