// One upload attempt for real: the app's HTTP client, `attempt` on the GLib main loop with its worker
// threads, and the stand-in service over HTTPS on loopback with faults injected into it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "connect_proxy.h"
#include "gtk/curl_http_client.h"
#include "gtk/glib_main_loop.h"
#include "kept/kept_library.h"
#include "kept/upload.h"
#include "loop_runner.h"
#include "stand_in_service.h"
#include "support/service_address.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::runFor;
using testing::runToEnd;
using Kind = UploadOutcome::Kind;

constexpr std::int64_t kMiB = 1024 * 1024;
// The tests compare these notes word for word. The wait in the text has to agree with the
// outcome's `after`: 2 min here goes with 120 seconds in the rows below.
constexpr const char* kNoConnection = "No connection to Lapwarden. Trying again in 2 min.";
constexpr const char* kConnectionLost = "Connection lost. Trying again in 2 min.";
using lw::testing::sha256sum;

constexpr const char* kCantRead = "Can't read the video on this Mac.";
constexpr const char* kCantFinish = "Couldn't finish the upload. Trying again in 2 min.";

// Without a default label a compiler can warn when a new kind has no case; the "?" is for a value
// outside the enum.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::finished:
      return "finished";
    case Kind::dropped:
      return "dropped";
    case Kind::held:
      return "held";
    case Kind::retryLater:
      return "retryLater";
    case Kind::superseded:
      return "superseded";
  }
  return "?";
}

std::string describe(const UploadOutcome& o) {
  return std::string(kindName(o.kind)) + "(" + std::to_string(o.after) + ", \"" + o.note + "\")";
}

class UploadServiceTest : public ::testing::Test {
 public:  // the rows of a table reach the fixture through a reference to it
  // The service picks its port when it starts, so the app's address can be set only here in the
  // body, once the members exist.
  UploadServiceTest()
      : dir(lw::testing::makeTempFolder("lw-upload")),
        service(dir / "service"),
        library(KeptPaths{(dir / "videos").string(), (dir / "data/kept-videos.json").string()}) {
    setServiceAddress(ServiceAddress{"localhost", service.port()});
  }
  ~UploadServiceTest() override {
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // program from a destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // A kept video of random bytes with a new upload token, listed as waiting.
  Item keptVideo(const std::string& vid, std::int64_t size) {
    Item item;
    item.vid = vid;
    item.sid = "s1";
    item.name = "RACE-" + vid + ".MP4";
    item.size = size;
    item.file = vid + ".mp4";
    // The token comes from the running service, which is told the same name and size that the item
    // carries.
    item.token = service.newToken(item.name, size);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // Seeding from the vid gives videos of different names different content. With random bytes, a
    // chunk stored twice or at the wrong offset changes the sha256, which a file of one repeated
    // byte could hide.
    std::mt19937_64 random(std::hash<std::string>{}(vid));
    for (auto& b : bytes) b = static_cast<char>(random());
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before an attempt reads it.
    std::ofstream(videoPath(item), std::ios::binary) << bytes;
    // The library gets its own copy. Progress such as `sent` has to be read from `library.items`,
    // not from the item returned here.
    library.items.push_back(item);
    return item;
  }
  fs::path videoPath(const Item& item) const { return fs::path(library.folder) / item.file; }

  UploadOutcome runAttempt(HttpClient& client, const Item& item, std::chrono::seconds limit = 60s) {
    return runToEnd(attempt(library, &client, item), limit);
  }

  // Attempts until one finishes, as the loop would (without its waits); the outcomes on the way.
  std::vector<UploadOutcome> uploadToTheEnd(HttpClient& client, const Item& item, int most = 8) {
    std::vector<UploadOutcome> outcomes;
    // Any kind but retryLater ends the loop, a dropped or held upload included, and so does
    // reaching `most`. Callers therefore check the kind of the last outcome before they rely on a
    // finished upload.
    while (static_cast<int>(outcomes.size()) < most) {
      outcomes.push_back(runAttempt(client, item));
      if (outcomes.back().kind != Kind::retryLater) break;
    }
    return outcomes;
  }

  // Picks the chunk requests out of the service's log, in log order; each entry has the offset and
  // the status it was answered with.
  std::vector<Json> puts(const std::string& token) {
    std::vector<Json> out;
    const Json record = service.upload(token);
    for (const auto& r : record["requests"])
      if (r["method"] == "PUT") out.push_back(r);
    return out;
  }

  // Members are built in this order, whatever the initializer list says: `service` and `library`
  // need `dir`, so it stands before them. Destruction runs backwards, so the loop outlives the
  // rest.
  gtk::GlibMainLoop loop;
  fs::path dir;
  testing::StandInService service;
  KeptLibrary library;
};

// Each row gets a new 3 MiB video, default preferences and an empty fault plan, then runs a single
// attempt, so rows don't depend on their order.
TEST_F(UploadServiceTest, EveryOutcomeOfTheTableIsReachedThroughTheService) {
  struct Row {
    const char* where;
    Json faults;  // injected before the attempt
    // Runs once the video exists and is listed, so it can delete or shorten the file or change the
    // library. Null when the row needs none.
    std::function<void(UploadServiceTest&, Item&)> setup;
    Kind kind;
    double after;
    std::string note;  // for a note with a measured figure: its start
  };
  // Serves both as the expected start of the note and as the mark by which the loop below
  // recognises the row to check by prefix.
  const auto slowNote = std::string("Slow internet (");
  const std::vector<Row> rows = {
      {"start: the file is missing", Json::array(),
       [](UploadServiceTest& t, Item& item) { fs::remove(t.videoPath(item)); }, Kind::dropped, 0, ""},
      {"status query: closed without a reply",
       {{"on", "status"}, {"fault", "close"}},
       nullptr,
       Kind::retryLater,
       120,
       kNoConnection},
      {"status query: connection reset",
       {{"on", "status"}, {"fault", "reset"}},
       nullptr,
       Kind::retryLater,
       120,
       kNoConnection},
      {"status query: 404",
       {{"on", "status"}, {"fault", "code"}, {"code", 404}},
       nullptr,
       Kind::dropped,
       0,
       ""},
      {"status query: 503",
       {{"on", "status"}, {"fault", "code"}, {"code", 503}},
       nullptr,
       Kind::retryLater,
       600,
       "The server said 503. Trying again in 10 min."},
      {"status query: 200 that is not JSON",
       {{"on", "status"}, {"fault", "garbage"}},
       nullptr,
       Kind::retryLater,
       600,
       "The server said 200. Trying again in 10 min."},
      {"status query: already complete", Json::array(),
       [](UploadServiceTest& t, Item& item) {
         // A whole upload with a client of its own, so that the row's attempt finds it complete at
         // the status query. A failing ASSERT leaves only this lambda; the row itself still goes
         // on.
         gtk::CurlHttpClient first(t.service.certificate().string());
         ASSERT_EQ(t.runAttempt(first, item).kind, Kind::finished);
       },
       Kind::finished, 0, ""},
      {"before a chunk: paused", Json::array(),
       [](UploadServiceTest& t, Item&) { t.library.prefs.paused = true; }, Kind::held, 0, ""},
      {"before a chunk: automatic upload off", Json::array(),
       [](UploadServiceTest& t, Item&) { t.library.prefs.auto_ = false; }, Kind::held, 0, ""},
      {"chunk read: the file is shorter than it was", Json::array(),
       [](UploadServiceTest& t, Item& item) { fs::resize_file(t.videoPath(item), kMiB); }, Kind::retryLater,
       600, kCantRead},
      // "always": the client sends a PUT again once when its reused connection drops; the second try fails
      // too.
      {"chunk: closed without a reply",
       {{"on", "chunk"}, {"fault", "close"}, {"after", 0}, {"times", "always"}},
       nullptr,
       Kind::retryLater,
       120,
       kConnectionLost},
      {"chunk: connection reset in the body",
       {{"on", "chunk"}, {"fault", "reset"}, {"after", 0}, {"times", "always"}},
       nullptr,
       Kind::retryLater,
       120,
       kConnectionLost},
      // The client's second try of the PUT starts at the same offset, but the service has counted what came.
      {"chunk: reset after part of the body was stored",
       {{"on", "chunk"}, {"fault", "reset"}, {"after", 65536}, {"times", "always"}},
       nullptr,
       Kind::retryLater,
       5,
       "Resuming"},
      {"chunk: 409",
       {{"on", "chunk"}, {"fault", "code"}, {"code", 409}},
       nullptr,
       Kind::retryLater,
       5,
       "Resuming"},
      {"chunk: 404", {{"on", "chunk"}, {"fault", "code"}, {"code", 404}}, nullptr, Kind::dropped, 0, ""},
      {"chunk: 500",
       {{"on", "chunk"}, {"fault", "code"}, {"code", 500}},
       nullptr,
       Kind::retryLater,
       300,
       "Upload stopped: the server said 500. Trying again in 5 min."},
      {"after a chunk: slow",
       {{"on", "chunk"}, {"fault", "throttle"}, {"rate", 1000000}},
       nullptr,
       Kind::retryLater,
       600,
       slowNote},
      {"complete: 500",
       {{"on", "complete"}, {"fault", "code"}, {"code", 500}},
       nullptr,
       Kind::retryLater,
       120,
       kCantFinish},
      {"complete: closed without a reply",
       {{"on", "complete"}, {"fault", "close"}},
       nullptr,
       Kind::retryLater,
       120,
       kCantFinish},
      {"complete: 404",
       {{"on", "complete"}, {"fault", "code"}, {"code", 404}},
       nullptr,
       Kind::dropped,
       0,
       ""},
      {"complete: 200", Json::array(), nullptr, Kind::finished, 0, ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.where);
    // The fixture is shared by all rows, so whatever an earlier one left has to go first: its
    // item, paused or automatic upload settings, and faults that were not used up.
    library.items.clear();
    library.prefs = Prefs{};
    library.force = false;
    service.clearFaults();
    // The counter makes each vid new ("row1", "row2"), and with it the file name, the content and
    // the token.
    Item item = keptVideo("row" + std::to_string(++n), 3 * kMiB);
    if (row.setup) row.setup(*this, item);
    // Faults come after the setup, so requests the setup makes itself can't use them up. An empty
    // array means that the row injects nothing.
    if (!row.faults.empty()) service.addFaults(row.faults);
    // A client per row, as after a launch: its first request opens a connection.
    gtk::CurlHttpClient client(service.certificate().string());
    const UploadOutcome outcome = runAttempt(client, item);
    EXPECT_EQ(outcome.kind, row.kind) << describe(outcome);
    EXPECT_EQ(outcome.after, row.after) << describe(outcome);
    // The measured speed in the middle of this note varies from run to run, so only its start and
    // end are compared. rfind with position 0 can match only at the very start.
    if (row.note == slowNote) {
      EXPECT_EQ(outcome.note.rfind(slowNote, 0), 0u) << outcome.note;
      EXPECT_TRUE(
          outcome.note.ends_with(" Mbit/s): waiting for a faster connection. Checks again in 10 min."))
          << outcome.note;
      // An ASSERT because the next line dereferences the optional. The throttle of 1,000,000 bytes
      // a second is about 8 Mbit/s, well below the 20 checked here.
      ASSERT_TRUE(library.status.mbps);
      EXPECT_LT(*library.status.mbps, 20.0);
      // 2 of the 3 MiB are counted: the attempt stops for slowness after the chunk has arrived,
      // with 1 MiB still to send.
      EXPECT_EQ(library.items.front().sent, 2 * kMiB) << "the slow chunk stays counted";
    } else {
      EXPECT_EQ(outcome.note, row.note);
    }
  }
  service.clearFaults();
}

TEST_F(UploadServiceTest, AResetMidChunkResumesFromTheServicesCountAndTheStoredUploadIsTheFile) {
  // The odd 12345 bytes keep the size from being a multiple of the chunk size, so the end of the
  // file is covered by a shorter chunk.
  Item item = keptVideo("cut", 20 * kMiB + 12345);
  library.force = true;  // 8 MiB chunks from the start
  gtk::CurlHttpClient client(service.certificate().string());
  // The first chunk goes through untouched; the second is cut after 3,000,000 of its bytes reached the
  // service's file.
  service.addFaults({{"on", "chunk"}, {"fault", "delay"}, {"seconds", 0}, {"times", 1}});
  // The rules are used in the order they were added: the delay of zero seconds is spent on the
  // first chunk, which leaves this one for the second.
  service.addFaults({{"on", "chunk"}, {"fault", "reset"}, {"after", 3000000}, {"times", 1}});
  const auto outcomes = uploadToTheEnd(client, item);

  ASSERT_EQ(outcomes.back().kind, Kind::finished) << describe(outcomes.back());
  ASSERT_GE(outcomes.size(), 2u);
  const auto& first = outcomes.front();
  // Both notes are right. The client may send the cut PUT again at its old offset and be told that
  // the service has counted further, which gives "Resuming"; otherwise the attempt ends with the
  // lost connection.
  EXPECT_TRUE(first.note == kConnectionLost || first.note == "Resuming") << describe(first);

  const Json record = service.upload(item.token);
  EXPECT_EQ(record["status"], "complete");
  EXPECT_EQ(record["received"], item.size);
  EXPECT_EQ(record["sha256"], sha256sum(videoPath(item))) << "the stored upload is the source file";
  // After the cut the upload went on from what the service had counted, not from a chunk boundary.
  const std::int64_t cutAt = 8 * kMiB + 3000000;
  // The offset sought is 8,388,608 + 3,000,000 = 11,388,608. The status must be 200 as well, since
  // a PUT that was refused at that offset would not show that the upload went on.
  bool resumedAtCount = false;
  for (const auto& put : puts(item.token)) resumedAtCount |= put["offset"] == cutAt && put["status"] == 200;
  EXPECT_TRUE(resumedAtCount) << service.upload(item.token).dump();
}

TEST_F(UploadServiceTest, ABrokenChunkReplyOrAVideoChangedMidUploadGivesItsOutcome) {
  gtk::CurlHttpClient client(service.certificate().string());
  {
    SCOPED_TRACE("a chunk answered 200 with a body that is not JSON counts as received whole");
    Item item = keptVideo("garbage", 10 * kMiB);
    service.addFaults({{"on", "chunk"}, {"fault", "garbage"}, {"times", 2}});
    const auto outcomes = uploadToTheEnd(client, item);
    // A single outcome shows that the unreadable replies didn't end the attempt; the checksum
    // below then shows that no bytes were skipped or repeated.
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.back().kind, Kind::finished) << describe(outcomes.back());
    EXPECT_EQ(service.upload(item.token)["sha256"], sha256sum(videoPath(item)));
    library.items.clear();
  }
  struct Change {
    const char* what;
    std::function<void(const fs::path&)> apply;
  };
  // The video is 16 MiB, two chunks of 8. Cut to 9 MiB it still holds the first chunk but only 1
  // MiB of the second, so the read of the second fails just as it does for the deleted file.
  const Change changes[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 9 * kMiB); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(std::string("the video is ") + change.what + " while its first chunk is on its way");
    // Drops what is left of the earlier rules, which would otherwise be used before the throttle.
    service.clearFaults();
    Item item = keptVideo(std::string("changed-") + change.what, 16 * kMiB);
    library.force = true;
    // 8 MiB at 4 MB/s: about two seconds on the way, and the file changes after half of one.
    service.addFaults({{"on", "chunk"}, {"fault", "throttle"}, {"rate", 4000000}, {"times", 1}});
    const fs::path path = videoPath(item);
    using Fn = std::function<void()>;
    // The timer fires on the main loop while runAttempt is running it, so it has to be set before
    // the attempt starts. GLib takes plain function pointers, so the capturing function lives on
    // the heap and the destroy callback deletes it.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 500,
        [](gpointer data) -> gboolean {
          (*static_cast<Fn*>(data))();
          // Fires once; removing the source also runs the destroy callback that frees the
          // function.
          return G_SOURCE_REMOVE;
        },
        new Fn([&change, path] { change.apply(path); }),
        [](gpointer data) { delete static_cast<Fn*>(data); });
    const UploadOutcome during = runAttempt(client, item);
    EXPECT_EQ(during.kind, Kind::retryLater) << describe(during);
    EXPECT_EQ(during.after, 600);
    EXPECT_EQ(during.note, kCantRead);
    EXPECT_EQ(library.items.back().sent, 8 * kMiB) << "the chunk sent before the change stays counted";
    // A deleted file is noticed at the start and drops the upload. A truncated one is still there,
    // so the attempt gets as far as reading and fails in the same way again.
    const UploadOutcome next = runAttempt(client, item);
    if (std::string(change.what) == "deleted")
      EXPECT_EQ(next.kind, Kind::dropped) << describe(next);
    else
      EXPECT_EQ(next.note, kCantRead) << describe(next);
    library.items.clear();
    library.force = false;
  }
}

TEST_F(UploadServiceTest, AnUploadGoesThroughTheDesktopsProxyAndAProxyThatTurnsItDownIsNoConnection) {
  using Answer = testing::ConnectProxy::Answer;
  // The service's address names a port nothing listens on; the proxy forwards to the service.
  const int nowhere = testing::closedPort();
  // Replaces the address the fixture set. A direct connection can't succeed now, so a finished
  // upload must have gone through the proxy.
  setServiceAddress(ServiceAddress{"localhost", nowhere});
  // The resolver is made once, while the list is filled again for each proxy, whose URL is known
  // only after it has started. The list has to outlive the resolver that uses it.
  testing::ListedAnswers listed;
  GProxyResolver* resolver = testing::listedProxyResolver(listed);
  {
    testing::ConnectProxy proxy(Answer::tunnel, service.port());
    listed.answers = {proxy.url()};
    gtk::CurlHttpClient client(service.certificate().string(), resolver);
    // With 8 MiB chunks this size takes two PUTs, 8 MiB and then 2 MiB + 7 bytes, hence the
    // minimum of two below. The counts are lower bounds because a retry adds requests.
    Item item = keptVideo("proxied", 10 * kMiB + 7);
    library.force = true;
    const auto outcomes = uploadToTheEnd(client, item);
    ASSERT_EQ(outcomes.back().kind, Kind::finished) << describe(outcomes.back());
    const Json record = service.upload(item.token);
    EXPECT_EQ(record["status"], "complete");
    EXPECT_EQ(record["sha256"], sha256sum(videoPath(item)));
    std::map<std::string, int> methods;
    for (const auto& r : record["requests"]) ++methods[r["method"].get<std::string>()];
    EXPECT_GE(methods["GET"], 1) << record.dump();
    EXPECT_GE(methods["PUT"], 2) << record.dump();
    EXPECT_GE(methods["POST"], 1) << record.dump();
    // One tunnel can be enough, since a kept connection carries several requests.
    EXPECT_GE(proxy.tunnels(), 1);
    // The client must name the address it was given, closed port included, and leave the
    // connecting to the proxy, which forwards to the service's real port.
    for (const auto& target : proxy.targets()) EXPECT_EQ(target, "localhost:" + std::to_string(nowhere));
  }
  for (const Answer answer : {Answer::authenticationRequired, Answer::badGateway}) {
    SCOPED_TRACE(answer == Answer::authenticationRequired ? "407" : "502");
    testing::ConnectProxy proxy(answer);
    listed.answers = {proxy.url()};
    gtk::CurlHttpClient client(service.certificate().string(), resolver);
    const Item item = keptVideo(answer == Answer::badGateway ? "gateway" : "auth", 3 * kMiB);
    const auto outcome = runAttempt(client, item);
    EXPECT_EQ(outcome.kind, Kind::retryLater) << describe(outcome);
    EXPECT_EQ(outcome.after, 120);
    EXPECT_EQ(outcome.note, kNoConnection);
    // A single CONNECT: the attempt gives up at its first request, the status query, without
    // asking the proxy again.
    EXPECT_EQ(proxy.targets().size(), 1u);
    // This query still gets through because the control client builds its URLs from the service's
    // own port, not from the address set above.
    EXPECT_TRUE(service.upload(item.token)["requests"].empty()) << "nothing reached the service";
  }
  g_object_unref(resolver);
}

}  // namespace
}  // namespace lw
