// The stand-in's upload interface, its injected faults and its inspection endpoint, as a real HTTPS
// client (curl) meets them on loopback.
#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <tuple>

#include "service_fixture.h"

namespace lw::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Drives uploads with real curl requests, then compares what the client saw with the service's own
// record of each upload. A test calls start(), takes a token from newToken(), hands it to put(),
// status() and complete(), and reads the hash, count and request log back with inspect(). A chunk
// is accepted only at the offset equal to the bytes received so far, so pieces go in order. Faults
// queued with addFaults() act on later requests of the kind they name. The restart test stops
// service_ and calls start() again, expecting its upload to be still there.
class UploadServiceE2e : public ServiceE2e {
 protected:
  std::string api(const std::string& rest = "") const {
    return https("localhost", "/api/video-upload" + rest);
  }
  std::string control(const std::string& rest) const { return https("localhost", "/__control" + rest); }

  // An empty body is a valid creation request. The checks are EXPECT because ASSERT can't be used
  // in a function that returns a value, so a failed creation still returns its token, "" if the
  // answer had none.
  std::string newToken(const std::string& body = "") {
    auto r = fetch(api(), {"-X", "POST", "--data-binary", body});
    EXPECT_EQ(r.status, 200) << r.body;
    auto token = Json::parse(r.body).value("token", "");
    EXPECT_EQ(token.size(), 32u) << r.body;
    return token;
  }

  // Writes the bytes to a file of the test and returns it as curl's body argument.
  std::string bodyFile(const std::string& bytes) {
    // The counter gives each body its own file (body0, body1 and so on), so a later request never
    // overwrites an earlier one's bytes.
    auto file = root_ / ("body" + std::to_string(files_++));
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before curl opens it.
    std::ofstream(file, std::ios::binary) << bytes;
    return "@" + file.string();
  }

  // No "Expect: 100-continue": the app's client sends its bodies at once.
  Response put(const std::string& token, std::int64_t offset, const std::string& bytes,
               std::vector<std::string> extra = {}) {
    // --data-binary sends the file unchanged, where curl's plain --data would strip line breaks.
    // The explicit Content-Type replaces the form type curl would add, and "Expect:" with no value
    // removes that header.
    std::vector<std::string> args = {"-X",
                                     "PUT",
                                     "-H",
                                     "X-Upload-Token: " + token,
                                     "-H",
                                     "Content-Type: application/octet-stream",
                                     "-H",
                                     "Expect:",
                                     "--data-binary",
                                     bodyFile(bytes)};
    args.insert(args.end(), extra.begin(), extra.end());
    // The token goes in both the path and the header; the service refuses a request where the two
    // differ.
    return request(api("/" + token + "/chunk?offset=" + std::to_string(offset)), args);
  }
  Response status(const std::string& token) {
    return request(api("/" + token), {"-H", "X-Upload-Token: " + token});
  }
  Response complete(const std::string& token) {
    return request(api("/" + token + "/complete"), {"-X", "POST", "-H", "X-Upload-Token: " + token});
  }

  // Needs no token header and leaves no entry in the upload's request log, so a test may call it
  // repeatedly and still count requests exactly.
  Json inspect(const std::string& token) {
    auto r = fetch(control("/uploads/" + token));
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }
  // Takes a single rule object or an object with a "faults" list. A failed ASSERT here returns
  // from this helper only, not from the calling test.
  void addFaults(const Json& rules) {
    auto r = fetch(control("/faults"), {"-X", "POST", "--data-binary", rules.dump()});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  int files_ = 0;
};

TEST_F(UploadServiceE2e, StoresAnUploadSentInChunksOfAnySizeByteForByte) {
  start();
  const std::string video = randomBytes(5'000'000, 1);
  const auto token = newToken(R"({"name":"RACE0001.MP4","size":5000000})");
  auto r = status(token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"status":"local","received":0})"));

  // Uneven pieces, one of them sent with chunked transfer encoding.
  struct Piece {
    // Each offset is the sum of the lengths before it: 0+1 = 1, 1+2'097'151 = 2'097'152, then
    // 3'097'152, and the last piece ends at 5'000'000.
    std::int64_t offset, length;
    bool chunked;
  } pieces[] = {{0, 1}, {1, 2'097'151}, {2'097'152, 1'000'000}, {3'097'152, 1'902'848}};
  for (const auto& p : pieces) {
    std::vector<std::string> extra;
    if (p.chunked) extra = {"-H", "Transfer-Encoding: chunked"};
    r = put(token, p.offset, video.substr(static_cast<size_t>(p.offset), static_cast<size_t>(p.length)),
            extra);
    // ASSERT, because after a refused piece every later offset would be wrong too.
    ASSERT_EQ(r.status, 200) << p.offset << ": " << r.body;
    EXPECT_EQ(Json::parse(r.body), (Json{{"received", p.offset + p.length}}));
  }
  // Having all the announced bytes doesn't finish an upload; it stays "uploading" until complete()
  // is called.
  EXPECT_EQ(Json::parse(status(token).body), Json::parse(R"({"status":"uploading","received":5000000})"));

  // Any offset but the count is refused and stores nothing.
  for (std::int64_t offset : {0LL, 4'999'999LL, 5'000'001LL}) {
    r = put(token, offset, "xyz");
    EXPECT_EQ(r.status, 409) << offset;
    EXPECT_EQ(Json::parse(r.body).value("received", -1), 5'000'000) << r.body;
  }

  r = complete(token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(status(token).body), Json::parse(R"({"status":"complete","received":5000000})"));
  // Nothing can be added to a finished upload.
  EXPECT_EQ(put(token, 5'000'000, "more").status, 409);

  auto seen = inspect(token);
  EXPECT_EQ(seen["sha256"], sha256Hex(video));
  EXPECT_EQ(seen["name"], "RACE0001.MP4");
  EXPECT_EQ(seen["size"], 5'000'000);
  EXPECT_EQ(seen["status"], "complete");
  // method, offset, body bytes received, of them stored, status answered
  using Entry = std::tuple<std::string, Json, std::int64_t, std::int64_t, int>;
  std::vector<Entry> log;
  for (const auto& q : seen["requests"])
    log.emplace_back(q["method"], q["offset"], q["length"], q["stored"], q["status"]);
  // In order of arrival, without the creating request. The refused chunks show that their 3 or 4
  // body bytes were received but none stored.
  std::vector<Entry> expected = {
      {"GET", nullptr, 0, 0, 200},
      {"PUT", 0, 1, 1, 200},
      {"PUT", 1, 2'097'151, 2'097'151, 200},
      {"PUT", 2'097'152, 1'000'000, 1'000'000, 200},
      {"PUT", 3'097'152, 1'902'848, 1'902'848, 200},
      {"GET", nullptr, 0, 0, 200},
      {"PUT", 0, 3, 0, 409},
      {"PUT", 4'999'999, 3, 0, 409},
      {"PUT", 5'000'001, 3, 0, 409},
      {"POST", nullptr, 0, 0, 200},
      {"GET", nullptr, 0, 0, 200},
      {"PUT", 5'000'000, 4, 0, 409},
  };
  EXPECT_EQ(log, expected);
}

TEST_F(UploadServiceE2e, RefusesRequestsWithoutTheirTokenAndForUnknownUploads) {
  start();
  const auto token = newToken();
  // Has the length of a real token but belongs to no upload.
  const std::string other(32, 'a');
  // header is the token sent, and empty means no header at all. The unknown uploads send a header
  // that matches their path, so they get past the 401 and 403 checks and must fail with 404. The
  // token with an extra "0" would pass a comparison that looked only at the first 32 characters.
  struct Case {
    std::string what, method, path, header;
    int status;
  } cases[] = {
      {"status without header", "GET", "/" + token, "", 401},
      {"status with another token", "GET", "/" + token, other, 403},
      {"status with a longer token", "GET", "/" + token, token + "0", 403},
      {"chunk without header", "PUT", "/" + token + "/chunk?offset=0", "", 401},
      {"chunk with another token", "PUT", "/" + token + "/chunk?offset=0", other, 403},
      {"complete without header", "POST", "/" + token + "/complete", "", 401},
      {"complete with another token", "POST", "/" + token + "/complete", other, 403},
      {"unknown status", "GET", "/" + other, other, 404},
      {"unknown chunk", "PUT", "/" + other + "/chunk?offset=0", other, 404},
      {"unknown complete", "POST", "/" + other + "/complete", other, 404},
      {"malformed token", "GET", "/..%2Fcert.pem", "../cert.pem", 404},
      {"chunk without offset", "PUT", "/" + token + "/chunk", token, 400},
      {"negative offset", "PUT", "/" + token + "/chunk?offset=-1", token, 400},
      {"offset with a sign", "PUT", "/" + token + "/chunk?offset=+0", token, 400},
      {"status by POST", "POST", "/" + token, token, 405},
      {"chunk by POST", "POST", "/" + token + "/chunk?offset=0", token, 405},
      {"unknown action", "POST", "/" + token + "/cancel", token, 404},
  };
  for (const auto& c : cases) {
    // Even the GETs carry a body, so a chunk stored by mistake would show as a count of 3 in the
    // inspection below.
    std::vector<std::string> args = {"-X", c.method, "--data-binary", "abc"};
    if (!c.header.empty()) args.insert(args.end(), {"-H", "X-Upload-Token: " + c.header});
    auto r = fetch(api(c.path), args);
    // libsoup itself refuses an escaped separator before any handler runs.
    if (c.what == "malformed token") {
      EXPECT_TRUE(r.status == 400 || r.status == 404) << c.what << ": " << r.status;
    } else {
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    }
  }
  // None of it touched the upload.
  auto seen = inspect(token);
  EXPECT_EQ(seen["received"], 0);
  EXPECT_EQ(seen["status"], "local");
  // A body, when given, must be an object with a numeric size; only the empty one may leave
  // everything out.
  EXPECT_EQ(fetch(api(), {"-X", "POST", "--data-binary", R"({"size":"big"})"}).status, 400);
  EXPECT_EQ(fetch(api(), {"-X", "POST", "--data-binary", "[]"}).status, 400);
}

TEST_F(UploadServiceE2e, AnUploadSurvivesARestartOfTheService) {
  start();
  const std::string video = randomBytes(3'000'000, 2);
  const auto token = newToken(R"({"name":"a.mov"})");
  // Stops short of the end, so the restart has a partial count to restore.
  ASSERT_EQ(put(token, 0, video.substr(0, 1'234'567)).status, 200);
  service_->stop();

  start();
  EXPECT_EQ(Json::parse(status(token).body), Json::parse(R"({"status":"uploading","received":1234567})"));
  // A count lost in the restart would be 0 and would let this chunk in.
  EXPECT_EQ(put(token, 0, video).status, 409);
  ASSERT_EQ(put(token, 1'234'567, video.substr(1'234'567)).status, 200);
  ASSERT_EQ(complete(token).status, 200);
  service_->stop();

  start();
  // The upload was finished before the second restart, so its status, name and hash all come from
  // what was kept.
  auto seen = inspect(token);
  EXPECT_EQ(seen["status"], "complete");
  EXPECT_EQ(seen["name"], "a.mov");
  EXPECT_EQ(seen["sha256"], sha256Hex(video));
}

TEST_F(UploadServiceE2e, AClientThatGoesAwayMidChunkLeavesWhatArrivedAndNoLock) {
  start();
  const std::string video = randomBytes(3'000'000, 4);
  const auto token = newToken();
  // curl gives up after a second at 1 MB/s, a third of the way through.
  auto r = put(token, 0, video, {"--limit-rate", "1000000", "--max-time", "1"});
  // 28 is curl's code for a timeout, so a refused connection or a reset can't pass for the
  // intended drop.
  EXPECT_EQ(r.exit, 28);

  // The service notices the drop, keeps what arrived and takes the next chunk from there.
  std::int64_t received = 0;
  Json seen;
  // The request is logged only once the service is done with it, so an empty list means the drop
  // is still unnoticed. If kWait runs out, the ASSERT below prints the last state seen.
  for (auto deadline = Clock::now() + kWait; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    seen = inspect(token);
    if (!seen["requests"].empty()) break;
  }
  ASSERT_EQ(seen["requests"].size(), 1u) << seen.dump();
  received = seen["received"];
  EXPECT_GT(received, 0);
  EXPECT_LT(received, 3'000'000);
  EXPECT_EQ(seen["requests"][0]["stored"], received);
  // No answer was sent, so the log has null instead of a status.
  EXPECT_EQ(seen["requests"][0]["status"], nullptr);
  EXPECT_EQ(seen["sha256"], sha256Hex(video.substr(0, static_cast<size_t>(received))));

  // Resuming at the reported count succeeds only if the broken request no longer holds the upload,
  // and the whole hash then proves no byte was lost or doubled at the seam.
  r = put(token, received, video.substr(static_cast<size_t>(received)));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(inspect(token)["sha256"], sha256Hex(video));
}

// Each fault as a client sees it, and what the service kept.
TEST_F(UploadServiceE2e, EachInjectedFaultReachesTheClient) {
  start();
  const std::string chunk = randomBytes(2'097'152, 3);
  struct Case {
    std::string what;
    Json rule;
    std::string kind;        // the request made: status, chunk or complete
    // 52 is an empty reply, 55 a failed send and 56 a failed receive. A reset during a chunk may
    // reach curl while it's sending or reading, so both codes pass. An HTTP error such as 503 is
    // still exit 0.
    std::vector<int> exits;  // curl exit codes accepted
    int status;              // HTTP status, 0 for none
    // Tells apart faults that act before storing from those that only spoil the answer. A "code"
    // fault on a chunk keeps 0 bytes, while "close" and "garbage" keep all 2'097'152, so a client
    // must ask for the count before sending again.
    std::int64_t received;   // the count afterwards
    std::string after;       // the upload's status afterwards
  } cases[] = {
      {"status code", {{"on", "status"}, {"fault", "code"}, {"code", 503}}, "status", {0}, 503, 0, "local"},
      {"chunk code", {{"on", "chunk"}, {"fault", "code"}, {"code", 500}}, "chunk", {0}, 500, 0, "local"},
      {"complete code",
       {{"on", "complete"}, {"fault", "code"}, {"code", 502}},
       "complete",
       {0},
       502,
       0,
       "local"},
      {"reset mid-body",
       {{"on", "chunk"}, {"fault", "reset"}, {"after", 1'000'000}},
       "chunk",
       {55, 56},
       0,
       1'000'000,
       "uploading"},
      {"reset before the body", {{"on", "chunk"}, {"fault", "reset"}}, "chunk", {55, 56}, 0, 0, "local"},
      {"reset of a status query", {{"on", "status"}, {"fault", "reset"}}, "status", {56}, 0, 0, "local"},
      {"close after the body",
       {{"on", "chunk"}, {"fault", "close"}},
       "chunk",
       {52},
       0,
       2'097'152,
       "uploading"},
      {"close of a status query", {{"on", "status"}, {"fault", "close"}}, "status", {52}, 0, 0, "local"},
      {"close of complete", {{"on", "complete"}, {"fault", "close"}}, "complete", {52}, 0, 0, "local"},
      {"garbage status", {{"on", "status"}, {"fault", "garbage"}}, "status", {0}, 200, 0, "local"},
      {"garbage chunk answer",
       {{"on", "chunk"}, {"fault", "garbage"}},
       "chunk",
       {0},
       200,
       2'097'152,
       "uploading"},
      {"delayed status",
       {{"on", "status"}, {"fault", "delay"}, {"seconds", 1}},
       "status",
       {0},
       200,
       0,
       "local"},
      {"throttled chunk",
       {{"on", "chunk"}, {"fault", "throttle"}, {"rate", 1'048'576}},
       "chunk",
       {0},
       200,
       2'097'152,
       "uploading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto token = newToken();
    // Added after the token is made and just before the request, which is the first one the rule
    // can match.
    addFaults(c.rule);
    auto began = Clock::now();
    Response r = c.kind == "status"  ? status(token)
                 : c.kind == "chunk" ? put(token, 0, chunk)
                                     : complete(token);
    auto took = Clock::now() - began;
    EXPECT_NE(std::find(c.exits.begin(), c.exits.end(), r.exit), c.exits.end()) << "curl exit " << r.exit;
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.what.rfind("garbage", 0) == 0) {
      // Parsing without exceptions gives a discarded value for invalid JSON. The status is still
      // 200, so only the body reveals this fault.
      EXPECT_TRUE(Json::parse(r.body, nullptr, false).is_discarded()) << r.body;
    }
    // The fault holds the answer back at least as long as it says.
    const auto atLeast = c.what == "delayed status" ? 1000ms : c.what == "throttled chunk" ? 1900ms : 0ms;
    EXPECT_GE(took, atLeast);

    auto seen = inspect(token);
    EXPECT_EQ(seen["received"], c.received);
    EXPECT_EQ(seen["status"], c.after);
    // Checks that what was kept is the start of the chunk: its first 1'000'000 bytes after the
    // reset mid-body, and the hash of no bytes where nothing was stored.
    EXPECT_EQ(seen["sha256"], sha256Hex(chunk.substr(0, static_cast<size_t>(c.received))));
    ASSERT_EQ(seen["requests"].size(), 1u) << seen.dump();
    EXPECT_EQ(seen["requests"][0]["fault"], c.rule["fault"]);
    // Json() is null, matching a request whose connection ended without an answer.
    EXPECT_EQ(seen["requests"][0]["status"], c.status ? Json(c.status) : Json());
    // A rule of one time is used up; the next request is served normally.
    EXPECT_EQ(Json::parse(fetch(control("/faults")).body)["faults"], Json::array());
    EXPECT_EQ(status(token).status, 200);
  }
}

TEST_F(UploadServiceE2e, FaultRulesCountTheirTimesAndCanBeSetAtStartOrCleared) {
  // The count goes from 2 to 1 with the first 500, the second 500 removes the rule, and the third
  // query gets 200.
  start({R"(--faults=[{"on":"status","fault":"code","code":500,"times":2}])"});
  const auto token = newToken();
  EXPECT_EQ(status(token).status, 500);
  EXPECT_EQ(Json::parse(fetch(control("/faults")).body)["faults"][0]["times"], 1);
  EXPECT_EQ(status(token).status, 500);
  EXPECT_EQ(status(token).status, 200);

  // A bad rule is refused with its reason, and nothing of its list is added.
  struct Bad {
    // reason is a fragment the error text must contain, mostly the quoted name of the offending
    // field. In the first body a valid rule precedes the bad one; the list being empty afterwards
    // shows that it wasn't added either.
    std::string body, reason;
  } bad[] = {
      {R"([{"on":"status","fault":"code","code":503},{"on":"status","fault":"bogus"}])", "unknown fault"},
      {R"({"on":"upload","fault":"reset"})", R"("on")"},
      {R"({"on":"status","fault":"code","code":99})", R"("code")"},
      {R"({"on":"status","fault":"code","code":100})", R"("code")"},
      {R"({"on":"status","fault":"throttle","rate":10})", R"("chunk")"},
      {R"({"on":"chunk","fault":"reset","after":-1})", R"("after")"},
      {R"({"on":"status","fault":"delay","seconds":1,"times":0})", R"("times")"},
      {"not json", "JSON"},
  };
  for (const auto& b : bad) {
    auto r = fetch(control("/faults"), {"-X", "POST", "--data-binary", b.body});
    EXPECT_EQ(r.status, 400) << b.body;
    auto error = Json::parse(r.body, nullptr, false).value("error", "");
    EXPECT_NE(error.find(b.reason), std::string::npos) << b.body << " → " << r.body;
  }
  EXPECT_EQ(Json::parse(fetch(control("/faults")).body)["faults"], Json::array());

  // "always" stays until cleared; another kind of request is not touched.
  addFaults(Json::parse(R"({"faults":[{"on":"complete","fault":"code","code":503,"times":"always"}]})"));
  // Three refusals show that the rule isn't counted down. They also leave the upload unfinished,
  // so complete() can still succeed once the rules are cleared.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(complete(token).status, 503);
  EXPECT_EQ(status(token).status, 200);
  EXPECT_EQ(fetch(control("/faults"), {"-X", "DELETE"}).status, 200);
  EXPECT_EQ(complete(token).status, 200);

  // A bad rule on the command line stops the start with a usage error.
  service_->stop();
  // Run directly, not through start(), because the process is expected to exit by itself with a
  // status and an error text to read.
  auto r = runProcess({LW_E2E_SERVICE, "--state-dir=" + (root_ / "state").string(), R"(--faults={"on":"x"})"},
                      {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--faults"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace lw::e2e
