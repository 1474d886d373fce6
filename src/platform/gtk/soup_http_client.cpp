#include "platform/gtk/soup_http_client.h"

#include <coroutine>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/main_loop.h"

namespace lw::gtk {

namespace {

constexpr gsize kReadBlock = 64 * 1024;

// The shared body, lent to libsoup without a copy; the last GBytes reference releases it.
GBytes* lendBody(const std::shared_ptr<const Bytes>& body) {
  if (!body || body->empty()) return g_bytes_new(nullptr, 0);
  auto* owner = new std::shared_ptr<const Bytes>(body);
  return g_bytes_new_with_free_func(
      (*owner)->data(), (*owner)->size(),
      [](gpointer data) { delete static_cast<std::shared_ptr<const Bytes>*>(data); }, owner);
}

std::string absolutePath(const std::string& path) {
  gchar* absolute = g_canonicalize_filename(path.c_str(), nullptr);
  std::string result(absolute);
  g_free(absolute);
  return result;
}

}  // namespace

// One request: owned jointly by its awaiter and by whichever libsoup callback is pending.
struct SoupHttpClient::Call : std::enable_shared_from_this<SoupHttpClient::Call> {
  using Holder = std::shared_ptr<Call>;

  GRef<SoupSession> session;
  GRef<SoupMessage> message;
  GRef<GCancellable> cancellable = GRef<GCancellable>::adopt(g_cancellable_new());
  GRef<GInputStream> stream;
  GBytes* body = nullptr;  // null when the request has none
  std::string method;
  gint64 limitUs = 0;  // the request's inactivity limit; 0 for none of its own
  gint64 lastProgressUs = 0;
  guint watchdog = 0;
  int status = 0;
  std::string received;
  std::optional<HttpResponse> result;
  std::coroutine_handle<> waiter;
  bool finished = false;
  bool resumed = false;
  bool abandoned = false;

  ~Call() {
    stopWatchdog();
    disconnect();
    if (body) g_bytes_unref(body);
  }

  void start() {
    lastProgressUs = g_get_monotonic_time();
    armWatchdog(limitUs);
    soup_session_send_async(session.get(), message.get(), G_PRIORITY_DEFAULT, cancellable.get(), onSent,
                            new Holder(shared_from_this()));
  }

  // The awaiting coroutine is gone (or the client is): it must never be resumed.
  void abandon() {
    abandoned = true;
    g_cancellable_cancel(cancellable.get());
  }

  void progress() { lastProgressUs = g_get_monotonic_time(); }

  void finish(std::optional<HttpResponse> outcome) {
    if (finished) return;
    finished = true;
    stopWatchdog();
    disconnect();
    result = std::move(outcome);
    if (abandoned || !waiter) return;
    // Resumed from a fresh main-loop turn, never from inside libsoup's own callback.
    auto self = shared_from_this();
    mainLoop().post([self] {
      if (self->abandoned || self->resumed) return;
      self->resumed = true;
      self->waiter.resume();
    });
  }

  void connect() {
    GObject* object = G_OBJECT(message.get());
    g_signal_connect(object, "restarted", G_CALLBACK(onRestarted), this);
    g_signal_connect(object, "network-event", G_CALLBACK(onNetworkEvent), this);
    g_signal_connect(object, "wrote-headers", G_CALLBACK(onMessageEvent), this);
    g_signal_connect(object, "wrote-body-data", G_CALLBACK(onWroteBodyData), this);
    g_signal_connect(object, "got-informational", G_CALLBACK(onMessageEvent), this);
    g_signal_connect(object, "got-headers", G_CALLBACK(onMessageEvent), this);
  }

  void disconnect() {
    if (message) g_signal_handlers_disconnect_by_data(message.get(), this);
  }

  void armWatchdog(gint64 afterUs) {
    if (limitUs <= 0) return;
    const auto ms = static_cast<guint>((afterUs + 999) / 1000);
    watchdog = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, onWatchdog, this, nullptr);
  }

  void stopWatchdog() {
    if (watchdog) g_source_remove(watchdog);
    watchdog = 0;
  }

  void readMore(std::unique_ptr<Holder> holder) {
    g_input_stream_read_bytes_async(stream.get(), kReadBlock, G_PRIORITY_DEFAULT, cancellable.get(), onRead,
                                    holder.release());
  }

  // ---- libsoup callbacks (C frames: nothing may escape them)

  static void onSent(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
    Call& call = **holder;
    try {
      GError* error = nullptr;
      GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), res, &error);
      if (!stream) {
        g_clear_error(&error);
        call.finish(std::nullopt);
        return;
      }
      call.stream = GRef<GInputStream>::adopt(stream);
      call.status = static_cast<int>(soup_message_get_status(call.message.get()));
      call.progress();
      call.readMore(std::move(holder));
    } catch (...) {
      call.finish(std::nullopt);
    }
  }

  static void onRead(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
    Call& call = **holder;
    try {
      GError* error = nullptr;
      GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), res, &error);
      if (!bytes) {
        g_clear_error(&error);
        call.finish(std::nullopt);
        return;
      }
      gsize size = 0;
      const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      if (size == 0) {
        g_bytes_unref(bytes);
        g_input_stream_close_async(call.stream.get(), G_PRIORITY_DEFAULT, nullptr, onClosed,
                                   holder.release());
        return;
      }
      call.received.append(chunk, size);
      g_bytes_unref(bytes);
      if (call.received.size() > kMaxReplyBody) {
        call.finish(std::nullopt);
        return;
      }
      call.progress();
      call.readMore(std::move(holder));
    } catch (...) {
      call.finish(std::nullopt);
    }
  }

  static void onClosed(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
    Call& call = **holder;
    try {
      // The whole reply is in; a failure to close changes nothing about it.
      g_input_stream_close_finish(G_INPUT_STREAM(source), res, nullptr);
      call.finish(HttpResponse{call.status, std::move(call.received)});
    } catch (...) {
      call.finish(std::nullopt);
    }
  }

  // libsoup sends the request again on a fresh connection but leaves its body stream spent: give it
  // the whole body again. (Redirects, which could change the method, are never followed.)
  static void onRestarted(SoupMessage* msg, gpointer data) {
    auto& call = *static_cast<Call*>(data);
    call.progress();
    const char* method = soup_message_get_method(msg);
    if (call.body && method && call.method == method)
      soup_message_set_request_body_from_bytes(msg, nullptr, call.body);
  }

  static void onNetworkEvent(SoupMessage*, GSocketClientEvent, GIOStream*, gpointer data) {
    static_cast<Call*>(data)->progress();
  }
  static void onMessageEvent(SoupMessage*, gpointer data) { static_cast<Call*>(data)->progress(); }
  static void onWroteBodyData(SoupMessage*, guint, gpointer data) { static_cast<Call*>(data)->progress(); }

  static gboolean onWatchdog(gpointer data) {
    auto& call = *static_cast<Call*>(data);
    call.watchdog = 0;
    const gint64 idle = g_get_monotonic_time() - call.lastProgressUs;
    if (idle >= call.limitUs) {
      // Ends the pending libsoup operation, whose callback then reports no reply.
      g_cancellable_cancel(call.cancellable.get());
    } else {
      call.armWatchdog(call.limitUs - idle);
    }
    return G_SOURCE_REMOVE;
  }
};

namespace {

// Lives in the awaiting coroutine's frame; if that frame goes first, the request is abandoned.
class SendAwaiter {
 public:
  explicit SendAwaiter(std::shared_ptr<SoupHttpClient::Call> call) : call_(std::move(call)) {}
  ~SendAwaiter() {
    if (!call_->resumed) call_->abandon();
  }
  SendAwaiter(const SendAwaiter&) = delete;
  SendAwaiter& operator=(const SendAwaiter&) = delete;

  bool await_ready() const noexcept { return call_->finished; }
  void await_suspend(std::coroutine_handle<> handle) {
    call_->waiter = handle;
    call_->start();
  }
  std::optional<HttpResponse> await_resume() {
    call_->resumed = true;
    return std::move(call_->result);
  }

 private:
  std::shared_ptr<SoupHttpClient::Call> call_;
};

}  // namespace

SoupHttpClient::SoupHttpClient(const std::optional<std::string>& trustedCertificate)
    : session_(GRef<SoupSession>::adopt(soup_session_new())) {
  // Only connections made after this call get the limit, so it comes before any request.
  soup_session_set_timeout(session_.get(), static_cast<guint>(kSessionTimeout.count()));
  if (trustedCertificate) {
    GError* error = nullptr;
    GTlsDatabase* database = g_tls_file_database_new(absolutePath(*trustedCertificate).c_str(), &error);
    if (!database) {
      const std::string reason = error ? error->message : "unreadable";
      g_clear_error(&error);
      throw std::runtime_error("cannot trust " + *trustedCertificate + ": " + reason);
    }
    soup_session_set_tls_database(session_.get(), database);
    g_object_unref(database);
  }
}

SoupHttpClient::~SoupHttpClient() {
  for (auto& weak : calls_)
    if (auto call = weak.lock()) call->abandon();
  soup_session_abort(session_.get());
}

Task<std::optional<HttpResponse>> SoupHttpClient::send(HttpRequest request) {
  std::erase_if(calls_, [](const std::weak_ptr<Call>& weak) { return weak.expired(); });
  auto call = std::make_shared<Call>();
  call->session = session_;
  call->method = request.method;
  call->limitUs = std::chrono::duration_cast<std::chrono::microseconds>(request.timeout).count();
  SoupMessage* message = soup_message_new(request.method.c_str(), request.url.c_str());
  if (!message) {
    call->finish(std::nullopt);  // not an http(s) URL with a host: nothing can answer it
  } else {
    call->message = GRef<SoupMessage>::adopt(message);
    // A 3xx is the service's answer like any other status: following it could turn a POST into a GET
    // that answers 200, or carry the upload token to another host or over plain http.
    soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
    const bool bodiless = request.method == "GET" || request.method == "HEAD";
    if (request.body || !bodiless) {
      call->body = lendBody(request.body);
      soup_message_set_request_body_from_bytes(message, nullptr, call->body);
    }
    SoupMessageHeaders* headers = soup_message_get_request_headers(message);
    for (const auto& [name, value] : request.headers)
      soup_message_headers_replace(headers, name.c_str(), value.c_str());
    call->connect();
    calls_.push_back(call);
  }
  // A named awaiter, not a temporary inside the co_await expression: GCC 12 mishandles those.
  SendAwaiter awaiter(std::move(call));
  auto response = co_await awaiter;
  co_return response;
}

}  // namespace lw::gtk
