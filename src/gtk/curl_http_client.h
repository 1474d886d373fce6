#pragma once
// HttpClient on one libcurl multi handle, driven by the GLib main context it is created on (its sockets
// and timer are GLib sources; curl_multi_socket_action runs from them).
//
// Why libcurl: a chunk goes out in large writes (full 16 KiB TLS records, an upload buffer of
// kUploadBuffer), where libsoup writes a request body 8 KiB at a time.
//
// - Redirects are never followed: a 3xx comes back as the answer.
// - A request's `timeout` is an inactivity limit (nothing moved on it for that long: connecting, TLS,
//   sending, waiting for and reading the reply), kept by a watchdog of the request's own.
// - A GET, HEAD, PUT, DELETE or OPTIONS on a reused keep-alive connection that dies before any byte of
//   a reply is sent once more, whole, on a new connection; never more than once, never with part of its
//   body. Any other request (a POST) always goes on a new connection and is never sent twice.
// - With a trusted certificate the client trusts that certificate alone and checks the host name
//   against it; certificate checks are never turned off.
// - Each request takes the desktop's proxy for its URL from a GProxyResolver, asked afresh without
//   blocking the main loop: the first answer libcurl can use (an http or https proxy through a CONNECT
//   tunnel, the service's TLS inside it still checked against the trusted certificate alone; a SOCKS
//   proxy; or direct). libcurl's own reading of *_proxy variables never overrides that answer. A proxy
//   that refuses, cannot be reached or turns the tunnel down is a request without an answer.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_client.h"

typedef struct _GProxyResolver GProxyResolver;

namespace lw::gtk {

// What libcurl is to be given for one of GProxyResolver's answers: the proxy URL, "" for a direct
// connection, or nothing when libcurl cannot use that kind of proxy.
std::optional<std::string> curlProxyFor(const std::string& gioProxy);

class CurlHttpClient final : public HttpClient {
 public:
  // A reply body longer than this is not a reply of the service: the request counts as unanswered.
  static constexpr std::size_t kMaxReplyBody = 1 << 20;
  // The most curl sends in one write.
  static constexpr long kUploadBuffer = 512 * 1024;

  // With `trustedCertificate` (a PEM file) the client trusts that certificate alone, for the service it
  // names; otherwise the system's trust store. Throws std::runtime_error when the file cannot be used.
  // Proxies come from `proxies` (referenced while the client lives), by default the desktop's.
  explicit CurlHttpClient(const std::optional<std::string>& trustedCertificate = std::nullopt,
                          GProxyResolver* proxies = nullptr);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Task<std::optional<HttpResponse>> send(HttpRequest request) override;

  struct Engine;
  struct Call;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace lw::gtk
