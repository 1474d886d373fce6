/*
 * Runs the service binary as a child process, waits for the ready file it writes, and takes the
 * port and certificate from that file. The control client is built from them last, so once the
 * constructor has returned the other methods can send at once. Tokens, faults and records all go
 * through one blocking helper, which throws on anything but a 200.
 */
#include "stand_in_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loop_runner.h"

namespace lw::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

StandInService::StandInService(const fs::path& stateDir) {
  fs::create_directories(stateDir);
  const fs::path ready = stateDir / "ready.json";
  const fs::path log = stateDir / "service.log";
  std::vector<std::string> args = {LW_SERVICE_BINARY, "--state-dir=" + stateDir.string(),
                                   "--ready-file=" + ready.string()};
  // Built before the fork because allocating is not async-signal-safe. The pointers lead into the
  // strings of `args`, which must stay unchanged until exec, and execv needs the closing null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // O_CLOEXEC closes this descriptor at exec, while the copies dup2 makes on 1 and 2 stay open. If
  // the log can't be opened, the child keeps the test's own output.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A child whose exec failed exits with 127 and writes no ready file, so it ends in this timeout
  // too.
  while (!fs::exists(ready)) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the stand-in service did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(ready);
  const Json info = Json::parse(in);
  port_ = info.at("https_port").get<int>();
  certificate_ = info.at("certificate").get<std::string>();
  control_ = std::make_unique<gtk::CurlHttpClient>(certificate_.string());
}

StandInService::~StandInService() {
  control_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so it doesn't stay behind as a zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string StandInService::base() const { return "https://localhost:" + std::to_string(port_); }

Json StandInService::call(const std::string& method, const std::string& path, const std::string& body) {
  HttpRequest request;
  request.method = method;
  request.url = base() + path;
  request.timeout = std::chrono::seconds(20);
  if (!body.empty()) {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = bodyOf(Bytes(body.begin(), body.end()));
  }
  const auto reply = runToEnd(control_->send(request));
  if (!reply || reply->status != 200)
    throw std::runtime_error(method + " " + path + " answered " +
                             (reply ? std::to_string(reply->status) : "nothing") +
                             (reply ? ": " + reply->body : ""));
  return Json::parse(reply->body);
}

std::string StandInService::newToken(const std::string& name, std::int64_t size) {
  return call("POST", "/api/video-upload", Json{{"name", name}, {"size", size}}.dump()).at("token");
}

void StandInService::addFaults(const Json& rules) { call("POST", "/__control/faults", rules.dump()); }

void StandInService::clearFaults() { call("DELETE", "/__control/faults"); }

Json StandInService::upload(const std::string& token) { return call("GET", "/__control/uploads/" + token); }

}  // namespace lw::testing
