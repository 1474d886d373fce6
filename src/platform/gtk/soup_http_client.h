#pragma once
// HttpClient on one libsoup 3 session, bound to the GLib main context it is created on.
//
// Timeouts: a request's `timeout` is an inactivity limit (the request fails when nothing has moved on
// it for that long: connecting, TLS, sending, waiting for and reading the reply). libsoup has no
// per-request limit: its session `timeout` is a socket inactivity limit applied only to connections made
// after it is set. So the session's limit is fixed at construction, before any request, to the longest
// limit the app uses (900 s), and each request's own limit is kept by a watchdog that cancels it.
//
// Redirects are never followed: a 3xx comes back as the answer.
//
// A PUT that libsoup sends again (a reused keep-alive connection closed before any reply byte) is
// re-armed with its whole body; libsoup itself would send it with none.
#include <libsoup/soup.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/gobject_ref.h"
#include "platform/http_client.h"

namespace lw::gtk {

class SoupHttpClient final : public HttpClient {
 public:
  // The session's own inactivity limit: every request of the upload protocol uses it.
  static constexpr std::chrono::seconds kSessionTimeout{900};
  // A reply body longer than this is not a reply of the service: the request counts as unanswered.
  static constexpr std::size_t kMaxReplyBody = 1 << 20;

  // With `trustedCertificate` (a PEM file) the session trusts that certificate alone, for the service it
  // names; otherwise the system's trust store. Certificate errors are never ignored.
  // Throws std::runtime_error when the certificate file cannot be used.
  explicit SoupHttpClient(const std::optional<std::string>& trustedCertificate = std::nullopt);
  ~SoupHttpClient() override;
  SoupHttpClient(const SoupHttpClient&) = delete;
  SoupHttpClient& operator=(const SoupHttpClient&) = delete;

  Task<std::optional<HttpResponse>> send(HttpRequest request) override;

  struct Call;

 private:
  GRef<SoupSession> session_;
  // Requests in flight; abandoned (never resumed) when the client goes first.
  std::vector<std::weak_ptr<Call>> calls_;
};

}  // namespace lw::gtk
