#include "video_scheme.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "kept/video_range.h"
#include "support/log.h"
#include "support/task.h"

namespace lw::gtk {

namespace {

constexpr const char* kScheme = "lwvideo";

struct Handler {
  VideoLookup lookup;
  std::string allowOrigin;
  bool log = false;  // one line per answer on stderr, for tests
  // Tests only: how long an answer waits once its piece is read, so a test can stop it meanwhile.
  std::chrono::milliseconds holdBack{0};
};

// WebKit keeps a request alive until it is finished or the view stops it, and lets go of it then: a weak
// reference that comes back empty means the view stopped the request and wants no answer.
class WeakRequest {
 public:
  explicit WeakRequest(WebKitURISchemeRequest* request) { g_weak_ref_init(&ref_, request); }
  ~WeakRequest() { g_weak_ref_clear(&ref_); }
  WeakRequest(const WeakRequest&) = delete;
  WeakRequest& operator=(const WeakRequest&) = delete;
  // A strong reference, or nothing once the request was stopped.
  GRef<WebKitURISchemeRequest> get() {
    return GRef<WebKitURISchemeRequest>::adopt(static_cast<WebKitURISchemeRequest*>(g_weak_ref_get(&ref_)));
  }

 private:
  GWeakRef ref_;
};

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
}

void addCorsHeaders(SoupMessageHeaders* headers, const std::string& allowOrigin) {
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", allowOrigin.c_str());
  // The page needs Content-Range to learn the file's size.
  soup_message_headers_replace(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
}

GInputStream* bodyStream(std::string body) {
  auto* owned = new std::string(std::move(body));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  return g_memory_input_stream_new_from_bytes(bytes);
}

void answer(WebKitURISchemeRequest* request, VideoReply reply, const std::string& allowOrigin) {
  const auto length = static_cast<gint64>(reply.body.size());
  g_autoptr(GInputStream) stream = bodyStream(std::move(reply.body));
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status),
                                        reply.status == 206 ? "Partial Content" : "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) {
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  addCorsHeaders(headers, allowOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// A CORS preflight (a fetch with headers beyond the simple ones): allow what the page needs.
void answerPreflight(WebKitURISchemeRequest* request, const std::string& allowOrigin) {
  g_autoptr(GInputStream) stream = g_memory_input_stream_new();
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, 0);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  addCorsHeaders(headers, allowOrigin);
  soup_message_headers_replace(headers, "Access-Control-Allow-Methods", "GET");
  soup_message_headers_replace(headers, "Access-Control-Allow-Headers", "Range");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

Task<void> serve(std::shared_ptr<WeakRequest> weak, std::string file, std::optional<std::string> range,
                 std::string allowOrigin, bool log, std::chrono::milliseconds holdBack) {
  auto read = background([file, range] { return serveVideo(file, range); });
  std::optional<VideoReply> reply = co_await read;
  if (holdBack.count() > 0) {
    auto pause = sleepFor(holdBack);
    co_await pause;
  }
  const auto request = weak->get();
  if (!request) {
    // Stopped by the view: nothing at all.
    if (log) g_printerr("lapwarden: lwvideo stopped range=%s\n", range.value_or("-").c_str());
    co_return;
  }
  if (!reply) {
    log::info("lwvideo: cannot read ", file);
    if (log) g_printerr("lapwarden: lwvideo failed range=%s\n", range.value_or("-").c_str());
    fail(request.get(), G_IO_ERROR_FAILED, "The file cannot be opened.");
    co_return;
  }
  if (log)
    g_printerr("lapwarden: lwvideo %d range=%s %s\n", reply->status, range.value_or("-").c_str(),
               reply->headers[3].second.c_str());
  answer(request.get(), std::move(*reply), allowOrigin);
}

void onRequest(WebKitURISchemeRequest* request, gpointer data) {
  const auto& handler = *static_cast<Handler*>(data);
  try {
    if (g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "OPTIONS") == 0) {
      answerPreflight(request, handler.allowOrigin);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string vid = videoIdFromPath(path ? path : "");
    const auto file = vid.empty() ? std::nullopt : handler.lookup(vid);
    if (!file) {
      log::info("lwvideo: no kept video \"", vid, "\"");
      fail(request, G_IO_ERROR_NOT_FOUND, "The file does not exist.");
      return;
    }
    std::optional<std::string> range;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
      if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
    spawn(serve(std::make_shared<WeakRequest>(request), *file, std::move(range), handler.allowOrigin,
                handler.log, handler.holdBack));
  } catch (...) {
    log::caught(log::Level::warning, "answering an lwvideo request");
    fail(request, G_IO_ERROR_FAILED, "The file cannot be opened.");
  }
}

}  // namespace

void registerVideoScheme(WebKitWebContext* context, VideoLookup lookup, std::string allowOrigin) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so an https page may load it; CORS-enabled, so fetch() reaches the handler at all.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  auto* handler = new Handler{std::move(lookup), std::move(allowOrigin)};
  handler->log = g_strcmp0(g_getenv("LW_VIDEO_LOG"), "1") == 0;
  if (const char* hold = g_getenv("LW_VIDEO_SCHEME_HOLD_MS"))
    handler->holdBack = std::chrono::milliseconds(g_ascii_strtoull(hold, nullptr, 10));
  webkit_web_context_register_uri_scheme(context, kScheme, onRequest, handler,
                                         [](gpointer data) { delete static_cast<Handler*>(data); });
}

}  // namespace lw::gtk
