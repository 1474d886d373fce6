/*
 * Gives each test a fresh folder tree, a service process and a curl client that checks HTTPS
 * against that service's certificate. A test calls start() first, because it fills in the ports
 * and certificate path that the URL builders and request() read. The state folder outlives the
 * process, so a second start() in one test meets the files the first one left.
 */
#pragma once
// The stand-in service on its own, in a temporary folder, with curl as its client over real HTTPS.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "tests/support/temp_folder.h"

namespace lw::e2e {

namespace fs = std::filesystem;

struct Response {
  int exit = 0;    // curl's exit code: 0, or why no answer came (52 empty reply, 55/56 reset, …)
  int status = 0;  // HTTP status, 0 without an answer
  std::string body;
};

class ServiceE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(root_ = lw::testing::makeTempFolder("lw-service"));
    fs::create_directories(root_ / "pages/sub");
    std::ofstream(root_ / "pages/a.html") << "A";
    std::ofstream(root_ / "pages/sub/b.html") << "B";
    std::ofstream(root_ / "secret.txt") << "SECRET";
    // The link's target lies outside pages, so following it would put SECRET in a response body.
    fs::create_symlink(root_ / "secret.txt", root_ / "pages/link.html");
  }

  void TearDown() override {
    // The process stops before its folder is removed; service_ is null when a test never called
    // start().
    if (service_) service_->stop();
    service_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void start(const std::vector<std::string>& extra = {}) {
    auto ready = root_ / "ready.json";
    Env env{{"PATH", "/usr/bin:/bin"}};
    std::vector<std::string> argv = {LW_E2E_SERVICE,
                                     "--state-dir=" + (root_ / "state").string(),
                                     "--port=0",
                                     "--http-port=0",
                                     "--test-pages",
                                     "--report-file=" + (root_ / "reports.jsonl").string(),
                                     "--pages-dir=" + (root_ / "pages").string(),
                                     "--ready-file=" + ready.string(),
                                     "--verbose"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    service_ = spawnProcess("lapwarden-service", {argv, env, root_ / "service.log"});
    // Polls for the ready file for about 20 s (2000 waits of 10 ms), failing early with the log if
    // the process exits. On a restart the old ready file must be gone already, or the loop would
    // end at once on stale ports.
    for (int i = 0; i < 2000 && !fs::exists(ready); ++i) {
      ASSERT_TRUE(service_->running()) << service_->describe() << "\n" << readText(root_ / "service.log");
      std::this_thread::sleep_for(10ms);
    }
    auto info = Json::parse(readText(ready));
    httpsPort_ = info["https_port"];
    httpPort_ = info["http_port"];
    certificate_ = info["certificate"].get<std::string>();
  }

  // Any answer or none; curl's own exit code tells which.
  Response request(const std::string& url, const std::vector<std::string>& extra = {}) {
    // --path-as-is stops curl from collapsing "/../" itself, so such paths reach the service as
    // written. -w appends a newline and the status code after the body.
    std::vector<std::string> argv = {"curl",          "-s",       "--noproxy",           "*",
                                     "--path-as-is",  "--cacert", certificate_.string(), "-w",
                                     "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    auto r = runProcess(argv, {{"PATH", "/usr/bin:/bin"}}, 60s);
    Response response;
    response.exit = r.status;
    // The last newline is the one -w added, since the body may hold its own: "A\n200" gives status
    // 200 and body "A".
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return response;
    response.status = std::atoi(r.out.c_str() + nl + 1);
    response.body = r.out.substr(0, nl);
    return response;
  }

  // An answer is expected.
  Response fetch(const std::string& url, const std::vector<std::string>& extra = {}) {
    auto response = request(url, extra);
    EXPECT_EQ(response.exit, 0) << url;
    return response;
  }

  std::string https(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(httpsPort_) + path;
  }
  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
  }

  fs::path root_;
  std::unique_ptr<Process> service_;
  int httpsPort_ = 0, httpPort_ = 0;
  fs::path certificate_;
};

}  // namespace lw::e2e
