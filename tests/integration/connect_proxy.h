#pragma once
// A CONNECT proxy on loopback, on threads of its own: it reads "CONNECT host:port", and either opens the
// tunnel (to that port, or to `forwardTo` so a request only gets through by way of the proxy) and splices
// both ways, or turns it down with a 407 or a 502. It records what it was asked and the local port of
// each upstream connection, which is the remote port the server sees.
// A resolver for the client under test that answers every lookup with a given list, or fails.
#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lw::testing {

class ConnectProxy {
 public:
  enum class Answer { tunnel, authenticationRequired /* 407 */, badGateway /* 502 */ };
  explicit ConnectProxy(Answer answer = Answer::tunnel, std::optional<int> forwardTo = std::nullopt);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The targets of the CONNECTs asked, as written ("localhost:443").
  std::vector<std::string> targets() const;
  // The tunnels opened.
  int tunnels() const;
  std::vector<int> upstreamPorts() const;

 private:
  void acceptLoop();
  void serve(int client);

  Answer answer_;
  std::optional<int> forwardTo_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // written once at the end: every loop wakes and stops
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<std::string> targets_;
  std::vector<int> upstreamPorts_;
};

// A GProxyResolver whose every answer is `answers` (or an error when `fails`); counts its lookups.
struct ListedAnswers {
  std::vector<std::string> answers;
  bool fails = false;
  int lookups = 0;
};
// A new reference; the resolver reads `listed` on each lookup, so `listed` must outlive it.
GProxyResolver* listedProxyResolver(ListedAnswers& listed);

// A loopback port nothing listens on.
int closedPort();

}  // namespace lw::testing
