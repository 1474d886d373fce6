#pragma once
// HTTP requests to the service, answered on the main loop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/task.h"

namespace lw {

// A request's body, taken by the client a piece at a time on the main loop. A body may still be
// arriving while its request goes out (an upload chunk is read from disk as it is sent), so the client
// takes what is ready and, when nothing is, waits for `whenReady`.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The whole length, announced before the first byte.
  virtual std::int64_t size() const = 0;
  // The bytes ready at the read position; empty while more are on their way (`whenReady` is called
  // once they are); nothing when the body cannot be completed, and the request is then given up.
  // Valid until the next call of any member.
  virtual std::optional<std::span<const std::uint8_t>> ready() = 0;
  virtual void advance(std::size_t count) = 0;
  // Back to the first byte, for sending the request once more on a new connection.
  virtual void rewind() = 0;
  // Set by the client. The body calls it from a main-loop turn of its own, never from inside one of
  // its members, when ready() has something new to say.
  std::function<void()> whenReady;
};

// A body that is whole from the start.
class BytesBody final : public RequestBody {
 public:
  explicit BytesBody(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
  std::optional<std::span<const std::uint8_t>> ready() override {
    return std::span<const std::uint8_t>(bytes_).subspan(at_);
  }
  void advance(std::size_t count) override { at_ += count; }
  void rewind() override { at_ = 0; }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

inline std::shared_ptr<RequestBody> bodyOf(Bytes bytes) {
  return std::make_shared<BytesBody>(std::move(bytes));
}

struct HttpRequest {
  std::string method;  // "GET", "PUT", "POST"
  std::string url;     // absolute and already encoded
  std::vector<std::pair<std::string, std::string>> headers;
  // Shared so the sender can learn how its body fared after the request ends; null is empty.
  std::shared_ptr<RequestBody> body;
  std::chrono::seconds timeout{900};
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The service's HTTP answer, or nothing when none arrived (refused, reset, closed, timed out, TLS, or
  // a body that could not be completed). Never throws for a network failure; resumes on the main loop.
  virtual Task<std::optional<HttpResponse>> send(HttpRequest request) = 0;
};

}  // namespace lw
