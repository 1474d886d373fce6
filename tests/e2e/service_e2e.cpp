// The stand-in service as the tests and the app meet it: its certificate, routes, log, test pages and
// report file, over real HTTPS and HTTP on loopback (curl as the client).
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "service_fixture.h"

namespace lw::e2e {
namespace {

TEST_F(ServiceE2e, MakesItsCertificateOnceAndServesBothLoopbackNamesWithIt) {
  start();
  EXPECT_EQ(fs::status(root_ / "state/key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // curl checks the chain and the names against the certificate alone.
  for (const char* host : {"localhost", "127.0.0.1"}) EXPECT_EQ(fetch(https(host, "/")).status, 200) << host;
  const std::string first = readText(certificate_);

  // SIGTERM is a clean stop: status 0, and no ready file left to mislead the next waiter.
  service_->stop();
  ASSERT_TRUE(service_->status());
  EXPECT_TRUE(WIFEXITED(*service_->status()) && WEXITSTATUS(*service_->status()) == 0)
      << service_->describe();
  EXPECT_FALSE(fs::exists(root_ / "ready.json"));

  start();
  EXPECT_EQ(readText(certificate_), first);
  EXPECT_EQ(fetch(https("localhost", "/")).status, 200);
}

TEST_F(ServiceE2e, ServesTheAppOnEveryRouteAndLogsEachRequestTersely) {
  start();
  const auto app = fetch(https("localhost", "/"));
  ASSERT_EQ(app.status, 200);
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/sessions", 200}, {"/tracks", 200}, {"/live/wall", 200}, {"/live", 200}, {"/settings", 200},
      {"/s/42", 200},     {"/s/", 404},     {"/s/1/2", 404},     {"/nope", 404}, {"/download/mac", 200},
  };
  for (const auto& c : cases) {
    auto r = fetch(https("localhost", c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    // A full load of any route gets the same document; its router renders the route.
    if (c.status == 200 && c.path != "/download/mac") {
      EXPECT_EQ(r.body, app.body) << c.path;
    }
  }
  // Only method, path and status: never the query, which may carry tokens.
  EXPECT_EQ(fetch(https("localhost", "/sessions?token=hush")).status, 200);
  const auto log = readText(root_ / "service.log");
  EXPECT_NE(log.find("GET /sessions 200\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /nope 404\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("hush"), std::string::npos) << log;
}

TEST_F(ServiceE2e, ThePagesFolderServesOnlyItsOwnPlainFiles) {
  start();
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/__e2e/pages/a.html", 200},
      {"/__e2e/pages/missing.html", 404},
      {"/__e2e/pages/link.html", 404},  // a link out of the folder
      {"/__e2e/pages/sub", 404},
      {"/__e2e/pages/sub/b.html", 404},
      {"/__e2e/pages/sub%2Fb.html", 400},
      {"/__e2e/pages/../secret.txt", 404},
      {"/__e2e/pages/..%2Fsecret.txt", 400},
      {"/__e2e/pages/%2e%2e%2fsecret.txt", 400},
      {"/__e2e/pages/..", 404},
      {"/__e2e/pages/", 404},
  };
  for (const auto& url : {https("localhost", ""), http("")}) {
    for (const auto& c : cases) {
      auto r = fetch(url + c.path);
      // 400 is libsoup refusing an escaped separator before any handler runs; either way nothing leaks.
      if (c.status == 400) {
        EXPECT_TRUE(r.status == 400 || r.status == 404) << url << c.path << " answered " << r.status;
      } else {
        EXPECT_EQ(r.status, c.status) << url << c.path;
      }
      EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << url << c.path;
    }
    EXPECT_EQ(fetch(url + "/__e2e/pages/a.html").body, "A");
  }
  // The plain-HTTP listener carries test pages only, never the service's own.
  EXPECT_EQ(fetch(http("/")).status, 404);
}

TEST_F(ServiceE2e, EachReportBecomesOneLineOfTheReportFile) {
  start();
  struct Case {
    std::string url, body;
    int status;
  } cases[] = {
      {https("localhost", "/__e2e/report"), R"({"page":"p","text":"two\nlines","n":1})", 204},
      {https("localhost", "/__e2e/report"), "[1,2]", 400},
      {https("localhost", "/__e2e/report"), "not json", 400},
      {http("/__e2e/report"), R"({"page":"q"})", 204},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetch(c.url, {"-X", "POST", "--data-binary", c.body}).status, c.status) << c.body;

  std::istringstream lines(readText(root_ / "reports.jsonl"));
  std::vector<Json> reports;
  for (std::string line; std::getline(lines, line);) reports.push_back(Json::parse(line));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], Json::parse(cases[0].body));
  EXPECT_EQ(reports[1], Json::parse(cases[3].body));
}

}  // namespace
}  // namespace lw::e2e
