/*
 * Drives single upload attempts against a scripted HTTP client on a hand-turned loop, and checks
 * the outcome, the requests that went out and what the library recorded. A test builds an
 * `Uploader`, lets `add()` write a patterned file and list its item, sets the replies and any
 * flags, and then calls `run()`; the order matters because the attempt reads all of these as it
 * goes. A full attempt asks for the status with GET, sends chunks with PUT and ends with POST. The
 * list of methods seen therefore shows where an attempt stopped. Changes made from inside the
 * responder or the sending hook stand for events that happen while a request is under way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes.h"
#include "kept/kept_library.h"
#include "kept/upload.h"
#include "support/manual_loop.h"
#include "support/service_address.h"

using namespace std::chrono_literals;

namespace lw {
namespace {

using testing::FakeHttpClient;
using testing::SeenRequest;
using testing::TempFolder;
using Answer = FakeHttpClient::Answer;

// Signed 64-bit, like the item sizes and offsets it is multiplied into. The URLs below spell out
// the products: 1048576 is 1 MiB, 3145728 is 3 MiB and 8388608 is 8 MiB.
constexpr std::int64_t kMiB = 1024 * 1024;

// Byte i of every test video.
std::uint8_t patternAt(std::int64_t i) { return static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF); }

// Members are built in the order they are declared and destroyed in reverse. `kept` takes its
// paths from `root`, so `root` has to stand above it, and `loop` comes first so that it outlives
// the library and the client.
struct Uploader {
  ManualLoop loop;
  TempFolder root;
  KeptLibrary kept{KeptPaths{root / "videos", root / "data/kept-videos.json"}};
  FakeHttpClient http;
  int changes = 0;
  std::vector<Status> statuses;

  Uploader() {
    kept.wallClock = [] { return 1'700'000'000.0; };
    // Copies the status at the moment of the announcement, because `kept.status` goes on changing
    // during an attempt. The callback captures `this`, so an `Uploader` must stay where it was
    // built; the tests keep it as a local.
    kept.onChange = [this] {
      ++changes;
      statuses.push_back(kept.status);
    };
  }

  // A waiting item whose file holds `bytes` bytes of the pattern (its recorded size may differ).
  Item add(std::int64_t size, std::optional<std::int64_t> bytes = std::nullopt, std::string vid = "v1") {
    Item item;
    item.vid = vid;
    item.sid = "s";
    item.name = "RACE0001.MP4";
    item.size = size;
    item.file = vid + ".mp4";
    item.token = "tok-" + vid;
    item.added = 1.0;
    // A leftover error gives the tests something to see cleared once a chunk is accepted.
    item.error = "from an older run";
    std::ofstream out(kept.folder + "/" + item.file, std::ios::binary);
    // Without `bytes` the file is as long as the item says. Passing fewer, as in 3 MiB for a 10
    // MiB item, makes a file that ends before its recorded size.
    std::vector<char> data(static_cast<std::size_t>(bytes.value_or(size)));
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<char>(patternAt(static_cast<std::int64_t>(i)));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // The library gets one copy and the caller another. Tests hand the caller's copy to the
    // attempt as the item it started with, while they replace, edit or remove the listed one.
    kept.items.push_back(item);
    return item;
  }

  UploadOutcome run(const Item& item, Clock::duration time = 1h) {
    return testing::finish(loop, attempt(kept, &http, item), time);
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : http.requests) out.push_back(r.method);
    return out;
  }
};

std::string base() { return serviceAddress().baseURL(); }

// A reply for each request kind; a kind left out answers nothing.
struct Replies {
  // The order of the fields matters, since the cases fill them by position: `{uploading, ok}`
  // answers GET and PUT and leaves POST without a reply.
  std::optional<Answer> get;
  std::optional<Answer> put;
  std::optional<Answer> post;
};

std::function<Answer(const SeenRequest&)> byMethod(Replies replies) {
  // The replies are captured by value, so the returned function stays valid after the argument is
  // gone. Every request of one kind gets the same answer; a test that needs answers to differ from
  // chunk to chunk writes its own responder.
  return [replies](const SeenRequest& r) {
    const auto& answer = r.method == "GET" ? replies.get : r.method == "PUT" ? replies.put : replies.post;
    return answer.value_or(FakeHttpClient::noReply());
  };
}

TEST(UploadURLTest, TheTokenIsPathTextAndSlashesStaySeparators) {
  // Escaping works on bytes, so a two-byte UTF-8 letter becomes two escapes. Dots are escaped only
  // where a whole segment is "." or "..", which is why "..x" and ".y" stay as they are. Written as
  // plain dots, "../../admin" behind "/api/video-upload/" would resolve to "/admin" in a client
  // that removes dot segments.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc-123_~.x", "abc-123_~.x"},
      {"a b", "a%20b"},
      {"team/clip", "team/clip"},
      {"\xC3\xBC", "%C3%BC"},
      {"a?b#c%d", "a%3Fb%23c%25d"},
      {"a:b@c!$&'()*+,;=", "a:b@c!$&'()*+,;="},
      {"q\"<>\\^`{|}", "q%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"../../admin", "%2E%2E/%2E%2E/admin"},
      {"a/./b/..", "a/%2E/b/%2E%2E"},
      {"..x/.y", "..x/.y"},
  };
  for (const auto& [token, path] : cases)
    EXPECT_EQ(uploadURL("https://svc.test:8443", token), "https://svc.test:8443/api/video-upload/" + path)
        << token;
}

TEST(UploadAttemptTest, EveryOutcomeOfTheTableWithItsNoteAndDelay) {
  // Nothing received yet and a 1 MiB item: the whole video fits into one chunk, so a case that
  // gets through has exactly one PUT.
  const auto uploading = FakeHttpClient::reply(200, R"({"status":"uploading","received":0})");
  const auto ok = FakeHttpClient::reply(200);
  struct Case {
    std::string where;
    Replies replies;
    UploadOutcome expected;
    std::vector<std::string> methods;
  };
  // The HTTP code is judged before the body: a 503 is retried although its body says "local". With
  // a 200, the body must be a JSON object; there "uploading" and "local" lead on to the chunks,
  // while the other values tried here, a missing one and a number included, count as finished. A
  // chunk is accepted only with 200, so 201 stops the upload like a 500 does. A 404 drops the
  // upload at whichever step it comes.
  const std::vector<Case> cases = {
      {"status: no reply",
       {},
       UploadOutcome::retryLater(120, "No connection to Lapwarden. Trying again in 2 min."),
       {"GET"}},
      {"status: not HTTP",
       {FakeHttpClient::reply(0)},
       UploadOutcome::retryLater(120, "No connection to Lapwarden. Trying again in 2 min."),
       {"GET"}},
      {"status: 404", {FakeHttpClient::reply(404)}, UploadOutcome::dropped(), {"GET"}},
      {"status: complete",
       {FakeHttpClient::reply(200, R"({"status":"complete"})")},
       UploadOutcome::finished(),
       {"GET"}},
      {"status: {}", {FakeHttpClient::reply(200, "{}")}, UploadOutcome::finished(), {"GET"}},
      {"status: a number",
       {FakeHttpClient::reply(200, R"({"status":5})")},
       UploadOutcome::finished(),
       {"GET"}},
      {"status: 503",
       {FakeHttpClient::reply(503, R"({"status":"local"})")},
       UploadOutcome::retryLater(600, "The server said 503. Trying again in 10 min."),
       {"GET"}},
      {"status: 200 garbage",
       {FakeHttpClient::reply(200, "<html>")},
       UploadOutcome::retryLater(600, "The server said 200. Trying again in 10 min."),
       {"GET"}},
      {"status: 200 array",
       {FakeHttpClient::reply(200, "[1]")},
       UploadOutcome::retryLater(600, "The server said 200. Trying again in 10 min."),
       {"GET"}},
      {"chunk: no reply",
       {uploading},
       UploadOutcome::retryLater(120, "Connection lost. Trying again in 2 min."),
       {"GET", "PUT"}},
      {"chunk: 409",
       {uploading, FakeHttpClient::reply(409)},
       UploadOutcome::retryLater(5, "Resuming"),
       {"GET", "PUT"}},
      {"chunk: 404", {uploading, FakeHttpClient::reply(404)}, UploadOutcome::dropped(), {"GET", "PUT"}},
      {"chunk: 500",
       {uploading, FakeHttpClient::reply(500)},
       UploadOutcome::retryLater(300, "Upload stopped: the server said 500. Trying again in 5 min."),
       {"GET", "PUT"}},
      {"chunk: 201",
       {uploading, FakeHttpClient::reply(201)},
       UploadOutcome::retryLater(300, "Upload stopped: the server said 201. Trying again in 5 min."),
       {"GET", "PUT"}},
      {"complete: 200", {uploading, ok, ok}, UploadOutcome::finished(), {"GET", "PUT", "POST"}},
      {"complete: 404",
       {uploading, ok, FakeHttpClient::reply(404)},
       UploadOutcome::dropped(),
       {"GET", "PUT", "POST"}},
      {"complete: 500",
       {uploading, ok, FakeHttpClient::reply(500)},
       UploadOutcome::retryLater(120, "Couldn't finish the upload. Trying again in 2 min."),
       {"GET", "PUT", "POST"}},
      {"complete: no reply",
       {uploading, ok},
       UploadOutcome::retryLater(120, "Couldn't finish the upload. Trying again in 2 min."),
       {"GET", "PUT", "POST"}},
  };
  for (const auto& c : cases) {
    // A new library, folder and client for each case, so that no request, error or status carries
    // over.
    Uploader up;
    const Item item = up.add(kMiB);
    up.http.respond = byMethod(c.replies);
    const auto outcome = up.run(item);
    EXPECT_EQ(outcome, c.expected) << c.where << ": " << outcome.note;
    EXPECT_EQ(up.methods(), c.methods) << c.where;
  }
}

TEST(UploadAttemptTest, TheThreeRequestsCarryTheTokenTimeoutAndBody) {
  Uploader up;
  // With 1 MiB already received, 2 MiB + 5 bytes are left. That gives a chunk of 2 MiB at 1048576
  // and one of 5 bytes at 3145728, so four requests with the GET and the POST.
  const Item item = up.add(3 * kMiB + 5);
  up.http.respond = byMethod({FakeHttpClient::reply(200, R"({"status":"uploading","received":1048576})"),
                              FakeHttpClient::reply(200), FakeHttpClient::reply(200)});
  // Starts with a note and no speed, so the checks below can tell that an accepted chunk fills in
  // the speed and empties the note.
  up.kept.status = Status{"v1", std::nullopt, "Checking"};
  EXPECT_EQ(up.run(item), UploadOutcome::finished());
  const auto url = base() + "/api/video-upload/tok-v1";
  ASSERT_EQ(up.http.requests.size(), 4u);
  const auto& get = up.http.requests[0];
  EXPECT_EQ(get.url, url);
  EXPECT_FALSE(get.body && !get.body->empty());
  const auto& first = up.http.requests[1];
  EXPECT_EQ(first.url, url + "/chunk?offset=1048576");
  ASSERT_TRUE(first.body);
  EXPECT_EQ(first.body->size(), static_cast<std::size_t>(2 * kMiB));
  // The pattern shows that reading began at the offset and not at the start of the file: byte
  // 1048576 is (0 + 4177) & 0xFF = 81, while byte 0 is 0.
  EXPECT_EQ((*first.body)[0], patternAt(kMiB));
  EXPECT_EQ(first.body->back(), patternAt(3 * kMiB - 1));
  const auto& second = up.http.requests[2];
  EXPECT_EQ(second.url, url + "/chunk?offset=3145728");
  EXPECT_EQ(second.body->size(), 5u);
  const auto& post = up.http.requests[3];
  EXPECT_EQ(post.url, url + "/complete");
  EXPECT_FALSE(post.body && !post.body->empty());
  for (const auto& r : up.http.requests) {
    EXPECT_EQ(r.timeout, 900s);
    const bool isPut = r.method == "PUT";
    // Compared as an ordered list, so an extra header or another order fails too. Only a PUT names
    // a content type.
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Upload-Token", "tok-v1"}};
    if (isPut) headers.emplace_back("Content-Type", "application/octet-stream");
    EXPECT_EQ(r.headers, headers) << r.method;
  }
  // Each accepted chunk: sent, error cleared, status with the speed, saved, announced.
  EXPECT_EQ(up.kept.items[0].sent, 3 * kMiB + 5);
  EXPECT_FALSE(up.kept.items[0].error);
  // One announcement for each of the two chunks; the status query and the completion announce
  // nothing.
  EXPECT_EQ(up.changes, 2);
  ASSERT_EQ(up.statuses.size(), 2u);
  EXPECT_EQ(up.statuses[0].active, "v1");
  EXPECT_TRUE(up.statuses[0].mbps);
  EXPECT_EQ(up.statuses[0].note, "");
  // The save is written by work queued on the loop, so the loop has to run dry before the state
  // file is read.
  up.loop.runUntilIdle();
  EXPECT_EQ(
      decodeSaved(std::string(std::istreambuf_iterator<char>(std::ifstream(up.kept.stateFile()).rdbuf()), {}))
          ->items[0]
          .sent,
      3 * kMiB + 5);
}

TEST(UploadAttemptTest, ChunkSizesAndWhereEachStarts) {
  struct Case {
    std::string why;
    std::int64_t size;
    std::string status;
    bool force;
    std::vector<std::string> puts;  // offset:length of each chunk sent
  };
  // The first chunk is 2 MiB and later ones up to 8 MiB, cut to what is left: from 1 MiB of 10, 2
  // MiB leads to 3145728 and the remaining 7 MiB go as 7340032 bytes. Force skips the small first
  // chunk. The service's count is brought into the range from 0 to the size; 1e300 does not fit a
  // 64-bit integer, so it has to be bounded before it is converted.
  const std::vector<Case> cases = {
      {"from the service's count, 2 MiB first",
       10 * kMiB,
       R"({"status":"uploading","received":1048576})",
       false,
       {"1048576:2097152", "3145728:7340032"}},
      {"force starts with 8 MiB",
       10 * kMiB,
       R"({"status":"uploading","received":1048576})",
       true,
       {"1048576:8388608", "9437184:1048576"}},
      {"a fractional count drops its fraction",
       3 * kMiB,
       R"({"status":"local","received":1048576.9})",
       false,
       {"1048576:2097152"}},
      {"a negative count is 0",
       3 * kMiB,
       R"({"status":"uploading","received":-5})",
       false,
       {"0:2097152", "2097152:1048576"}},
      {"a count that is not a number is 0",
       kMiB,
       R"({"status":"uploading","received":"7"})",
       false,
       {"0:1048576"}},
      {"a count past the end completes at once",
       kMiB,
       R"({"status":"uploading","received":1e300})",
       false,
       {}},
  };
  for (const auto& c : cases) {
    Uploader up;
    const Item item = up.add(c.size);
    up.kept.force = c.force;
    // The chunk replies have an empty body, so the next offset is the old one plus the length
    // sent.
    up.http.respond = byMethod(
        {FakeHttpClient::reply(200, c.status), FakeHttpClient::reply(200), FakeHttpClient::reply(200)});
    EXPECT_EQ(up.run(item), UploadOutcome::finished()) << c.why;
    std::vector<std::string> puts;
    for (const auto& r : up.http.requests) {
      if (r.method != "PUT") continue;
      // Skips the seven characters of "offset=", which leaves the number, as in "1048576:2097152".
      puts.push_back(r.url.substr(r.url.find("offset=") + 7) + ":" + std::to_string(r.body->size()));
    }
    EXPECT_EQ(puts, c.puts) << c.why;
    EXPECT_EQ(up.http.requests.back().method, "POST") << c.why;
  }
}

TEST(UploadAttemptTest, TheChunkReplyDecidesTheNextOffset) {
  Uploader up;
  const Item item = up.add(12 * kMiB);
  int puts = 0;
  up.http.respond = [&](const SeenRequest& r) {
    // No "received" at all counts as 0, so the first chunk starts at the beginning.
    if (r.method == "GET") return FakeHttpClient::reply(200, R"({"status":"uploading"})");
    if (r.method == "POST") return FakeHttpClient::reply(200);
    ++puts;
    // The service lost everything once, then counts normally (an empty body means offset + length).
    if (puts == 1) return FakeHttpClient::reply(200, R"({"received":0})");
    // A body without a usable count, empty or not JSON, means the chunk was taken whole.
    return FakeHttpClient::reply(200, puts == 2 ? "" : "not json");
  };
  EXPECT_EQ(up.run(item), UploadOutcome::finished());
  std::vector<std::string> urls;
  for (const auto& r : up.http.requests)
    if (r.method == "PUT") urls.push_back(r.url.substr(r.url.find("offset=")));
  // The first reply sends the attempt back to 0. The second chunk is nevertheless an 8 MiB one,
  // because the step up in size does not depend on the offset; it ends at 8388608, and the last 4
  // MiB complete the 12.
  EXPECT_EQ(urls, (std::vector<std::string>{"offset=0", "offset=0", "offset=8388608"}));
}

TEST(UploadAttemptTest, CompleteGoesOutAtOnceWhenTheServiceHasItAllEvenWhenPaused) {
  Uploader up;
  const Item item = up.add(10 * kMiB);
  up.kept.prefs.paused = true;
  // 10485760 is the full 10 MiB, so no chunk is due. The hold is checked only before a chunk,
  // which lets the completion through while paused; PUT has no reply here because none may be
  // sent.
  up.http.respond = byMethod({FakeHttpClient::reply(200, R"({"status":"local","received":10485760})"),
                              {},
                              FakeHttpClient::reply(200)});
  EXPECT_EQ(up.run(item), UploadOutcome::finished());
  EXPECT_EQ(up.methods(), (std::vector<std::string>{"GET", "POST"}));
}

TEST(UploadAttemptTest, HeldBeforeTheFirstChunkAndAfterTheChunkInFlight) {
  const auto uploading = FakeHttpClient::reply(200, R"({"status":"uploading","received":0})");
  struct Case {
    std::string why;
    Prefs prefs;
    bool force;
    std::vector<std::string> methods;
    UploadOutcome expected;
    bool metered = false;
    bool uploadOnMetered = false;
  };
  const std::vector<std::string> sent = {"GET", "PUT", "POST"};
  // The prefs are, in order, automatic upload, days to keep and paused. Paused beats everything,
  // force included. Force beats both automatic upload being off and a metered network. Letting
  // uploads go on a metered network lifts only that one hold, so automatic upload being off still
  // stops them.
  const std::vector<Case> cases = {
      {"paused", {true, 30, true}, false, {"GET"}, UploadOutcome::held()},
      {"paused wins over force", {true, 30, true}, true, {"GET"}, UploadOutcome::held()},
      {"automatic upload off", {false, 30, false}, false, {"GET"}, UploadOutcome::held()},
      {"automatic upload off but forced", {false, 30, false}, true, sent, UploadOutcome::finished()},
      {"metered network", {}, false, {"GET"}, UploadOutcome::held(), true},
      {"metered network but forced", {}, true, sent, UploadOutcome::finished(), true},
      {"metered network, uploads let go on it", {}, false, sent, UploadOutcome::finished(), true, true},
      {"metered network, automatic upload off",
       {false, 30, false},
       false,
       {"GET"},
       UploadOutcome::held(),
       true,
       true},
      {"metered network, paused", {true, 30, true}, true, {"GET"}, UploadOutcome::held(), true, true},
      {"the switch alone holds nothing", {}, false, sent, UploadOutcome::finished(), false, true},
  };
  for (const auto& c : cases) {
    Uploader up;
    const Item item = up.add(kMiB);
    up.kept.prefs = c.prefs;
    up.kept.force = c.force;
    up.kept.metered = c.metered;
    up.kept.setUploadOnMetered(c.uploadOnMetered);
    up.http.respond = byMethod({uploading, FakeHttpClient::reply(200), FakeHttpClient::reply(200)});
    EXPECT_EQ(up.run(item), c.expected) << c.why;
    EXPECT_EQ(up.methods(), c.methods) << c.why;
  }
  // Switched off, or the network turned metered, while a chunk is on its way: that chunk finishes, then
  // the attempt holds.
  enum class Change { autoOff, pause, metered };
  for (const Change change : {Change::autoOff, Change::pause, Change::metered}) {
    Uploader up;
    // 20 MiB leaves 18 MiB after the first chunk, so without the hold a second PUT would follow.
    const Item item = up.add(20 * kMiB);
    up.http.respond = [&](const SeenRequest& r) {
      if (r.method == "GET") return uploading;
      // The change is made while the PUT is being answered, after its bytes went out. Empty
      // arguments leave the other preferences as they are.
      if (change == Change::pause)
        up.kept.setPrefs({}, {}, true);
      else if (change == Change::autoOff)
        up.kept.setPrefs(false, {}, {});
      else
        up.kept.metered = true;
      return FakeHttpClient::reply(200);
    };
    EXPECT_EQ(up.run(item), UploadOutcome::held());
    EXPECT_EQ(up.methods(), (std::vector<std::string>{"GET", "PUT"}));
    // The chunk in flight is recorded before the hold takes effect, so its 2 MiB are not lost.
    EXPECT_EQ(up.kept.items[0].sent, 2 * kMiB);
  }
}

TEST(UploadAttemptTest, ASlowChunkStopsTheAttemptButItsBytesCount) {
  struct Case {
    std::string why;
    std::int64_t size;
    std::string status;
    bool force;
    UploadOutcome expected;
    std::int64_t sent;
  };
  const auto slow = UploadOutcome::retryLater(
      600, "Slow internet (8.4 Mbit/s): waiting for a faster connection. Checks again in 10 min.");
  // The check stops the attempt after the chunk is recorded, so the retry can go on from there.
  // Force turns it off, and a short tail such as the last 1 MiB of 3 is let through unchecked.
  const std::vector<Case> cases = {
      {"first 2 MiB of 10 MiB", 10 * kMiB, R"({"status":"uploading","received":0})", false, slow, 2 * kMiB},
      {"forced: no check", 10 * kMiB, R"({"status":"uploading","received":0})", true,
       UploadOutcome::finished(), 10 * kMiB},
      {"the last 1 MiB of 3 MiB is not checked", 3 * kMiB, R"({"status":"uploading","received":2097152})",
       false, UploadOutcome::finished(), 3 * kMiB},
  };
  for (const auto& c : cases) {
    Uploader up;
    const Item item = up.add(c.size);
    up.kept.force = c.force;
    // Every chunk takes 2 s per 2 MiB: 8.388608 Mbit/s.
    up.http.respond = [](const SeenRequest& r) {
      if (r.method == "GET") return FakeHttpClient::Answer{};
      if (r.method == "POST") return FakeHttpClient::reply(200);
      // The time grows with the length, so chunks of any size run at one speed: 2 MiB in 2 s and 8
      // MiB in 8 s are both 8388608 bits a second.
      const auto seconds =
          std::chrono::duration<double>(static_cast<double>(r.body->size()) / (2.0 * kMiB) * 2.0);
      return FakeHttpClient::reply(200, "", std::chrono::duration_cast<Clock::duration>(seconds));
    };
    // The capture copies the old responder before the assignment replaces it, so `inner` is the
    // one above and not this function calling itself. GET is answered here with the case's status
    // and does not reach `inner`.
    up.http.respond = [inner = up.http.respond, status = c.status](const SeenRequest& r) {
      return r.method == "GET" ? FakeHttpClient::reply(200, status) : inner(r);
    };
    EXPECT_EQ(up.run(item, 10min), c.expected) << c.why;
    EXPECT_EQ(up.kept.items[0].sent, c.sent) << c.why;
    // The speed is recorded even where it is not acted on, in the forced case and for the short
    // tail.
    ASSERT_TRUE(up.kept.status.mbps) << c.why;
    EXPECT_DOUBLE_EQ(*up.kept.status.mbps, 8.388608) << c.why;
  }
  // A 1 MiB video on the same line goes out whole, is measured, and is slow too; the next attempt only
  // completes, because the service has all of it.
  Uploader up;
  // 1 MiB in 1 s is again 8.388608 Mbit/s. Unlike the 1 MiB tail above, this chunk is the whole
  // video, so it is checked.
  const Item item = up.add(kMiB);
  up.http.respond = [](const SeenRequest& r) {
    if (r.method == "GET") return FakeHttpClient::reply(200, R"({"status":"uploading","received":0})");
    return FakeHttpClient::reply(200, "", 1s);
  };
  EXPECT_EQ(up.run(item, 10s).note,
            "Slow internet (8.4 Mbit/s): waiting for a faster connection. Checks again in 10 min.");
  EXPECT_EQ(up.kept.items[0].sent, kMiB);
}

TEST(UploadAttemptTest, TheSpeedOfAnInstantReplyUsesAMillisecond) {
  Uploader up;
  const Item item = up.add(kMiB);
  up.http.respond = byMethod({FakeHttpClient::reply(200, R"({"status":"uploading"})"),
                              FakeHttpClient::reply(200), FakeHttpClient::reply(200)});
  EXPECT_EQ(up.run(item), UploadOutcome::finished());
  // On the manual loop the reply takes no time, and dividing by zero would give no usable speed.
  // With 1 ms as the least duration, 1 MiB comes out as 8388.608 Mbit/s, which is well past the
  // slow check.
  EXPECT_DOUBLE_EQ(*up.kept.status.mbps, kMiB * 8.0 / 0.001 / 1e6);
}

TEST(UploadAttemptTest, AMissingShortOrUnreadableFileAndNoClient) {
  const auto uploading = FakeHttpClient::reply(200, R"({"status":"uploading","received":0})");
  {
    Uploader up;
    Item item = up.add(kMiB);
    std::filesystem::remove(up.kept.folder + "/v1.mp4");
    up.http.respond = byMethod({uploading});
    EXPECT_EQ(up.run(item), UploadOutcome::dropped());
    // The file is looked for before the first request, so a missing one is dropped without asking
    // the service.
    EXPECT_TRUE(up.http.requests.empty());
  }
  {
    // Truncated behind the library's back: never send fewer bytes than the offset promises.
    Uploader up;
    // The first 2 MiB can be read. The next chunk wants 8 MiB from there and the file has only 1
    // MiB more, so the attempt ends before a second PUT.
    Item item = up.add(10 * kMiB, 3 * kMiB);
    up.http.respond = byMethod({uploading, FakeHttpClient::reply(200), FakeHttpClient::reply(200)});
    EXPECT_EQ(up.run(item), UploadOutcome::retryLater(600, "Can't read the video on this Mac."));
    EXPECT_EQ(up.methods(), (std::vector<std::string>{"GET", "PUT"}));
  }
  {
    // Deleted between the status query and the chunk read.
    Uploader up;
    Item item = up.add(kMiB);
    // The file is still there when the attempt starts and goes while the GET is answered. By then
    // it is a failed read, which is retried later, and not a missing file, which would be dropped.
    up.http.respond = [&](const SeenRequest&) {
      std::filesystem::remove(up.kept.folder + "/v1.mp4");
      return uploading;
    };
    EXPECT_EQ(up.run(item), UploadOutcome::retryLater(600, "Can't read the video on this Mac."));
  }
  {
    Uploader up;
    Item item = up.add(kMiB);
    // No client at all is treated like a status query without a reply. The file exists here, so
    // the outcome comes from the client and not from the file check.
    EXPECT_EQ(testing::finish(up.loop, attempt(up.kept, nullptr, item)),
              UploadOutcome::retryLater(120, "No connection to Lapwarden. Trying again in 2 min."));
  }
}

// The video is kept again (a new token, and a new file where the old one was), removed, or being copied
// anew while a chunk is on its way: the next chunk's bytes may be the new file's, so the attempt stops
// there, sends nothing more and records nothing on whatever item now has the vid.
TEST(UploadAttemptTest, AVideoKeptAgainOrRemovedMidUploadGetsNothingMoreOfThisUpload) {
  struct Case {
    std::string what;
    std::function<void(Uploader&)> meanwhile;
    bool itemAfter;  // an item with the vid is listed afterwards
  };
  const std::vector<Case> cases = {
      {"kept again",
       [](Uploader& up) {
         // Same vid, file name and size as before; the token is what tells the new item from the
         // old. The file is filled with 'n' in place of the pattern, as another video would be.
         Item again = up.kept.items[0];
         again.token = "tok-again";
         again.sent = 0;
         up.kept.items = {again};
         std::ofstream(up.kept.folder + "/v1.mp4", std::ios::binary) << std::string(12 * kMiB, 'n');
       },
       true},
      {"removed", [](Uploader& up) { up.kept.items.clear(); }, false},
      {"being copied again", [](Uploader& up) { up.kept.startCopying("v1", "v1.mp4"); }, true},
  };
  for (const auto& c : cases) {
    Uploader up;
    const Item item = up.add(12 * kMiB);
    int puts = 0;
    up.http.respond = [&](const SeenRequest& r) {
      if (r.method == "GET") return FakeHttpClient::reply(200, R"({"status":"uploading","received":0})");
      if (r.method != "PUT") return FakeHttpClient::reply(200);
      // Only the first PUT triggers the change: its bytes have gone out, and its reply has not
      // come back yet.
      if (++puts == 1) c.meanwhile(up);
      const auto offset = std::stoll(r.url.substr(r.url.find("offset=") + 7));
      // The service confirms the chunk, 0 + 2097152, so the attempt would go on to the next one if
      // it did not look at the item again.
      return FakeHttpClient::reply(
          200, R"({"received":)" + std::to_string(offset + static_cast<long long>(r.body->size())) + "}");
    };
    EXPECT_EQ(up.run(item), UploadOutcome::superseded()) << c.what;
    EXPECT_EQ(up.methods(), (std::vector<std::string>{"GET", "PUT"})) << c.what;
    // Asserted, not just expected, because the lines below read the first item.
    ASSERT_EQ(up.kept.items.size(), c.itemAfter ? 1u : 0u) << c.what;
    if (c.itemAfter && up.kept.items[0].token == "tok-again") {
      // The accepted 2 MiB belong to the old token. Recorded on the new item, they would claim
      // progress that its own upload has not made.
      EXPECT_EQ(up.kept.items[0].sent, 0) << c.what;
    }
  }
}

// A chunk is read while it is sent, so a change can come after some of its bytes went out: the request is
// given up there (no reply, as from a real client), nothing of it is recorded, and the outcome is the
// read's. A file cut short before a chunk starts sends none of it.
TEST(UploadAttemptTest, AChangeWhileAChunkIsBeingSentGivesTheRequestUp) {
  struct Case {
    std::string what;
    std::function<void(Uploader&)> change;
    UploadOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"the file is cut short",
       [](Uploader& up) { std::filesystem::resize_file(up.kept.folder + "/v1.mp4", kMiB); },
       UploadOutcome::retryLater(600, "Can't read the video on this Mac.")},
      {"the video is being copied again", [](Uploader& up) { up.kept.startCopying("v1", "v1.mp4"); },
       UploadOutcome::superseded()},
      {"the video is removed", [](Uploader& up) { up.kept.items.clear(); }, UploadOutcome::superseded()},
  };
  for (const auto& c : cases) {
    Uploader up;
    // Force makes the first chunk 8 MiB, which leaves room for a change after 2 MiB of it have
    // gone out.
    up.kept.force = true;
    const Item item = up.add(12 * kMiB);
    up.http.respond = byMethod({FakeHttpClient::reply(200, R"({"status":"uploading","received":0})"),
                                FakeHttpClient::reply(200), FakeHttpClient::reply(200)});
    bool changed = false;
    up.http.whileSending = [&](const SeenRequest& r) {
      // The hook sees the body as sent so far and can be called again as it grows, so `changed`
      // keeps the change to one time. Cutting the file to 1 MiB at this point puts its end behind
      // what was already read.
      if (r.method == "PUT" && !changed && r.body->size() >= 2 * kMiB) {
        changed = true;
        c.change(up);
      }
    };
    EXPECT_EQ(up.run(item), c.outcome) << c.what;
    ASSERT_EQ(up.methods(), (std::vector<std::string>{"GET", "PUT"})) << c.what;
    // Holds just the part that went out before the request was given up: at least the 2 MiB that
    // set off the change, and less than the full 8 MiB.
    const auto& sent = *up.http.requests[1].body;
    EXPECT_LT(sent.size(), static_cast<std::size_t>(8 * kMiB)) << c.what << ": given up part-way";
    // Looks at one byte in every 4096, which is enough to notice a stretch of filler or of another
    // file's data.
    for (std::size_t i = 0; i < sent.size(); i += 4096)
      ASSERT_EQ(sent[i], patternAt(static_cast<std::int64_t>(i))) << c.what << ": only the video's own bytes";
    if (!up.kept.items.empty()) {
      EXPECT_EQ(up.kept.items[0].sent, 0) << c.what;
    }
    // Neither the change itself nor the abandoned chunk makes an announcement, since nothing about
    // the item's progress was recorded.
    EXPECT_EQ(up.changes, 0) << c.what;
  }
}

}  // namespace
}  // namespace lw
