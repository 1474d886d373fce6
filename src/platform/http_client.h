#pragma once
// HTTP requests to the service, answered on the main loop.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_message.h"
#include "support/task.h"

namespace lw {

struct HttpRequest {
  std::string method;  // "GET", "PUT", "POST"
  std::string url;     // absolute and already encoded
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body, shared so the client can send it again when a request is restarted; null is empty.
  std::shared_ptr<const Bytes> body;
  std::chrono::seconds timeout{900};
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The service's HTTP answer, or nothing when none arrived (refused, reset, closed, timed out, TLS).
  // Never throws for a network failure; resumes on the main loop.
  virtual Task<std::optional<HttpResponse>> send(HttpRequest request) = 0;
};

}  // namespace lw
