#include "gtk/curl_http_client.h"

#include <curl/curl.h>
#include <gio/gio.h>
#include <glib-unix.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "support/log.h"
#include "support/main_loop.h"
#include "support/platform_call.h"

namespace lw::gtk {

namespace {

std::string absolutePath(const std::string& path) {
  gchar* absolute = g_canonicalize_filename(path.c_str(), nullptr);
  std::string result(absolute);
  g_free(absolute);
  return result;
}

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl did not start");
  });
}

// libcurl's HTTPS-proxy support is a build option.
bool curlSpeaksTlsToProxies() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && (info->features & CURL_VERSION_HTTPS_PROXY) != 0;
}

// One lookup of the proxies for a URL, ended by its answer, its deadline or its sender going.
struct ProxyLookup {
  GCancellable* cancellable = g_cancellable_new();
  guint deadline = 0;
  Completion<std::optional<std::string>> done;

  ProxyLookup() = default;
  ProxyLookup(const ProxyLookup&) = delete;
  ProxyLookup& operator=(const ProxyLookup&) = delete;
  ~ProxyLookup() {
    if (deadline) g_source_remove(deadline);
    g_object_unref(cancellable);
  }

  // Lives until GIO calls back, which it always does, cancelled or not.
  static void start(GProxyResolver* resolver, const std::string& url, gint64 limitUs,
                    Completion<std::optional<std::string>> done) {
    auto lookup = std::make_shared<ProxyLookup>();
    lookup->done = done;
    // A lookup that never answers (a hung portal, a PAC server that does not reply) counts against the
    // request's own silence limit.
    if (limitUs > 0)
      lookup->deadline = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>((limitUs + 999) / 1000),
                                            onDeadline, lookup.get(), nullptr);
    done.whenTaskGone([weak = std::weak_ptr<ProxyLookup>(lookup)] {
      if (auto self = weak.lock()) g_cancellable_cancel(self->cancellable);
    });
    g_proxy_resolver_lookup_async(resolver, url.c_str(), lookup->cancellable, onAnswer,
                                  new std::shared_ptr<ProxyLookup>(lookup));
  }

  static gboolean onDeadline(gpointer data) {
    auto& lookup = *static_cast<ProxyLookup*>(data);
    lookup.deadline = 0;
    lookup.done.resolve(std::nullopt);
    g_cancellable_cancel(lookup.cancellable);
    return G_SOURCE_REMOVE;
  }

  static void onAnswer(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::shared_ptr<ProxyLookup>> hold(
        static_cast<std::shared_ptr<ProxyLookup>*>(data));
    ProxyLookup& lookup = **hold;
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &error);
    // A failed lookup (no PAC script to be had, a resolver that errs) is not taken as "direct": where
    // the desktop has a proxy, a direct connection is the one likely blocked, and the page's own loads
    // fail on the same error. The request goes unanswered and the upload tries again later.
    std::optional<std::string> chosen;
    for (gchar** p = proxies; p && *p && !chosen; ++p) {
      try {
        chosen = curlProxyFor(*p);
      } catch (...) {
        log::caught(log::Level::info, "reading the desktop's proxy");
      }
    }
    g_strfreev(proxies);
    // The proxy's address may carry its user's password: the answer is never logged.
    // Nor is the error's text, which may quote the URL and so its token.
    if (error) log::write(log::Level::info, "the desktop's proxy could not be looked up for a request");
    g_clear_error(&error);
    try {
      lookup.done.resolve(std::move(chosen));
    } catch (...) {
      log::caught(log::Level::warning, "handing over the desktop's proxy");
    }
  }
};

}  // namespace

std::optional<std::string> curlProxyFor(const std::string& gioProxy) {
  const auto separator = gioProxy.find("://");
  if (separator == std::string::npos || separator == 0) return std::nullopt;
  std::string scheme = gioProxy.substr(0, separator);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string rest = gioProxy.substr(separator + 3);
  if (scheme == "direct") return std::string();
  if (rest.empty()) return std::nullopt;
  if (scheme == "http" || (scheme == "https" && curlSpeaksTlsToProxies())) return scheme + "://" + rest;
  // GIO's socks5 hands the host name to the proxy to resolve, as libcurl's socks5h does; a bare
  // "socks" (GNOME's SOCKS setting) is tried by GIO as socks5 first. Its socks4 resolves the name here
  // and its socks4a at the proxy, as libcurl's schemes of those names do.
  if (scheme == "socks5" || scheme == "socks") return "socks5h://" + rest;
  if (scheme == "socks4" || scheme == "socks4a") return scheme + "://" + rest;
  return std::nullopt;
}

// One request: owned by the sending task and, while curl works on it, by the engine.
struct CurlHttpClient::Call : std::enable_shared_from_this<CurlHttpClient::Call> {
  std::weak_ptr<Engine> engine;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<RequestBody> body;  // null when the request has none
  std::int64_t bodySize = 0;
  std::int64_t bodySent = 0;
  bool bodyPaused = false;  // curl waits for the body's next bytes
  bool bodyFailed = false;  // the body could not be completed: the request is given up, never sent again
  std::string received;
  bool replyTooLong = false;
  bool idempotent = false;  // may be sent again (GET, HEAD, PUT, DELETE, OPTIONS)
  bool sentAgain = false;   // the one new try on a fresh connection is used
  gint64 limitUs = 0;       // the request's inactivity limit; 0 for none
  gint64 lastProgressUs = 0;
  curl_off_t lastUp = -1;
  curl_off_t lastDown = -1;
  guint watchdog = 0;
  Completion<std::optional<HttpResponse>> done;
  bool started = false;
  bool finished = false;
  bool abandoned = false;

  ~Call() {
    stopWatchdog();
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  void start();
  void abandon();
  void finish(std::optional<HttpResponse> outcome);
  void completed(CURLcode code);

  void progress() { lastProgressUs = g_get_monotonic_time(); }

  void armWatchdog(gint64 afterUs) {
    if (limitUs <= 0) return;
    const auto ms = static_cast<guint>((afterUs + 999) / 1000);
    watchdog = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, onWatchdog, this, nullptr);
  }
  void stopWatchdog() {
    if (watchdog) g_source_remove(watchdog);
    watchdog = 0;
  }
  static gboolean onWatchdog(gpointer data);

  // ---- curl callbacks (C frames: nothing may escape them)

  static std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto& call = *static_cast<Call*>(data);
    if (!call.body || call.bodySent >= call.bodySize) return 0;
    try {
      const auto ready = call.body->ready();
      if (!ready) {
        call.bodyFailed = true;
        return CURL_READFUNC_ABORT;
      }
      if (ready->empty()) {  // more is on its way: curl waits until the body says so
        call.bodyPaused = true;
        return CURL_READFUNC_PAUSE;
      }
      const std::size_t n =
          std::min({size * count, ready->size(), static_cast<std::size_t>(call.bodySize - call.bodySent)});
      std::memcpy(buffer, ready->data(), n);
      call.body->advance(n);
      call.bodySent += static_cast<std::int64_t>(n);
      return n;
    } catch (...) {
      log::caught(log::Level::info, "reading a request body");
      call.bodyFailed = true;
      return CURL_READFUNC_ABORT;
    }
  }

  // curl rewinds the body when it sends the request again on a new connection.
  static int onSeek(void* data, curl_off_t offset, int origin) {
    auto& call = *static_cast<Call*>(data);
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    call.rewindBody();
    return CURL_SEEKFUNC_OK;
  }

  void rewindBody() {
    bodySent = 0;
    if (body) body->rewind();
  }

  // The body has more to give (or has failed): curl goes on from a main-loop turn of the body's own.
  void bodyReady() {
    if (!bodyPaused || finished || abandoned) return;
    bodyPaused = false;
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }

  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto& call = *static_cast<Call*>(user);
    const std::size_t n = size * count;
    if (call.received.size() + n > kMaxReplyBody) {
      call.replyTooLong = true;
      return 0;  // ends the transfer with an error
    }
    try {
      call.received.append(data, n);
    } catch (...) {
      log::caught(log::Level::info, "taking in a reply");
      return 0;
    }
    call.progress();
    return n;
  }

  static int onTransferInfo(void* data, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& call = *static_cast<Call*>(data);
    if (down != call.lastDown || up != call.lastUp) {
      call.lastDown = down;
      call.lastUp = up;
      call.progress();
    }
    return 0;
  }
};

// The multi handle and the GLib sources that drive it.
struct CurlHttpClient::Engine {
  CURLM* multi = nullptr;
  std::optional<std::string> caFile;
  GProxyResolver* proxies = nullptr;  // a reference of the engine's own
  std::map<curl_socket_t, guint> watches;
  guint timer = 0;
  std::map<CURL*, std::shared_ptr<Call>> running;
  bool closing = false;

  Engine() {
    multi = curl_multi_init();
    if (!multi) throw std::runtime_error("libcurl did not start");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Engine() {
    closing = true;
    for (auto& [easy, call] : running) {
      curl_multi_remove_handle(multi, easy);
      call->abandoned = true;
    }
    running.clear();
    curl_multi_cleanup(multi);
    for (auto& [socket, source] : watches) g_source_remove(source);
    if (timer) g_source_remove(timer);
    if (proxies) g_object_unref(proxies);
  }

  void add(const std::shared_ptr<Call>& call) {
    if (curl_multi_add_handle(multi, call->easy) != CURLM_OK) {
      call->finish(std::nullopt);
      return;
    }
    running.emplace(call->easy, call);
  }

  void remove(Call& call) {
    auto it = running.find(call.easy);
    if (it == running.end()) return;
    auto keep = it->second;  // the call outlives its removal
    running.erase(it);
    curl_multi_remove_handle(multi, call.easy);
  }

  // Hands every finished transfer to its call.
  void reap() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = running.find(message->easy_handle);
      if (it == running.end()) continue;
      auto call = it->second;
      const CURLcode code = message->data.result;
      running.erase(it);
      curl_multi_remove_handle(multi, call->easy);
      call->completed(code);
    }
  }

  void act(curl_socket_t socket, int events) {
    int active = 0;
    curl_multi_socket_action(multi, socket, events, &active);
    reap();
  }

  static gboolean onReady(gint fd, GIOCondition condition, gpointer data) {
    auto& engine = *static_cast<Engine*>(data);
    int events = 0;
    if (condition & G_IO_IN) events |= CURL_CSELECT_IN;
    if (condition & G_IO_OUT) events |= CURL_CSELECT_OUT;
    if (condition & (G_IO_ERR | G_IO_HUP)) events |= CURL_CSELECT_ERR;
    try {
      engine.act(fd, events);
    } catch (...) {
      log::caught(log::Level::warning, "driving a transfer");
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean onTimeout(gpointer data) {
    auto& engine = *static_cast<Engine*>(data);
    engine.timer = 0;
    try {
      engine.act(CURL_SOCKET_TIMEOUT, 0);
    } catch (...) {
      log::caught(log::Level::warning, "driving a transfer's timer");
    }
    return G_SOURCE_REMOVE;
  }

  static int onSocket(CURL*, curl_socket_t socket, int what, void* data, void*) {
    auto& engine = *static_cast<Engine*>(data);
    if (auto it = engine.watches.find(socket); it != engine.watches.end()) {
      g_source_remove(it->second);
      engine.watches.erase(it);
    }
    if (what == CURL_POLL_REMOVE || engine.closing) return 0;
    int condition = G_IO_ERR | G_IO_HUP;
    if (what & CURL_POLL_IN) condition |= G_IO_IN;
    if (what & CURL_POLL_OUT) condition |= G_IO_OUT;
    engine.watches[socket] = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, socket, static_cast<GIOCondition>(condition), onReady, &engine, nullptr);
    return 0;
  }

  // curl asks to be called after `ms` (0: as soon as possible, never from inside this callback).
  static int onTimer(CURLM*, long ms, void* data) {
    auto& engine = *static_cast<Engine*>(data);
    if (engine.timer) g_source_remove(engine.timer);
    engine.timer = 0;
    if (ms >= 0 && !engine.closing)
      engine.timer =
          g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), onTimeout, &engine, nullptr);
    return 0;
  }
};

void CurlHttpClient::Call::start() {
  started = true;
  progress();
  armWatchdog(limitUs);
  auto owner = engine.lock();
  if (!owner) {
    finish(std::nullopt);
    return;
  }
  owner->add(shared_from_this());
}

void CurlHttpClient::Call::abandon() {
  abandoned = true;
  stopWatchdog();
  if (auto owner = engine.lock()) owner->remove(*this);
}

void CurlHttpClient::Call::finish(std::optional<HttpResponse> outcome) {
  if (finished) return;
  finished = true;
  stopWatchdog();
  if (body) body->whenReady = nullptr;
  body.reset();  // the sender may use its body again as soon as it hears back
  // The sender resumes in a fresh main-loop turn, never from inside curl's own processing.
  if (!abandoned) done.resolve(std::move(outcome));
}

void CurlHttpClient::Call::completed(CURLcode code) {
  if (code == CURLE_OK && !replyTooLong) {
    long status = 0;
    long tunnel = 0;  // the proxy's answer to CONNECT, 0 when there was none
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    // A status from the proxy rather than from the service is no answer of the service's.
    if (status >= 100 && (tunnel == 0 || (tunnel >= 200 && tunnel < 300))) {
      finish(HttpResponse{static_cast<int>(status), std::move(received)});
      return;
    }
  }
  // A kept-alive connection the service had closed, found dead before any byte of a reply came: the
  // request goes once more, whole, on a new connection.
  long connects = 1;
  long headerBytes = 1;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
  auto owner = engine.lock();
  if (idempotent && !sentAgain && !replyTooLong && !bodyFailed && connects == 0 && headerBytes == 0 &&
      owner && !abandoned) {
    sentAgain = true;
    bodyPaused = false;
    rewindBody();
    received.clear();
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    progress();
    owner->add(shared_from_this());
    return;
  }
  finish(std::nullopt);
}

gboolean CurlHttpClient::Call::onWatchdog(gpointer data) {
  auto& call = *static_cast<Call*>(data);
  call.watchdog = 0;
  try {
    const gint64 idle = g_get_monotonic_time() - call.lastProgressUs;
    if (idle >= call.limitUs) {
      auto self = call.shared_from_this();
      if (auto owner = call.engine.lock()) owner->remove(call);
      call.finish(std::nullopt);
    } else {
      call.armWatchdog(call.limitUs - idle);
    }
  } catch (...) {
    log::caught(log::Level::warning, "watching a request for silence");
  }
  return G_SOURCE_REMOVE;
}

namespace {

bool configure(CurlHttpClient::Call& call, const HttpRequest& request,
               const std::optional<std::string>& caFile, const std::string& proxy) {
  CURL* easy = call.easy;
  auto ok = [](CURLcode code) { return code == CURLE_OK; };
  bool fine = ok(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str())) &&
              ok(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https")) &&
              ok(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L)) &&
              ok(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))) &&
              ok(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L)) &&
              ok(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L)) &&
              ok(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L)) &&
              ok(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CurlHttpClient::Call::onWrite)) &&
              ok(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &call)) &&
              ok(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L)) &&
              ok(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, CurlHttpClient::Call::onTransferInfo)) &&
              ok(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &call));
  // The request's own limit covers connecting too, rather than curl's default of 300 s.
  if (call.limitUs > 0)
    fine =
        fine && ok(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.limitUs / 1000)));
  if (caFile) {
    // That certificate alone: no system bundle, no system folder.
    fine = fine && ok(curl_easy_setopt(easy, CURLOPT_CAINFO, caFile->c_str())) &&
           ok(curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
  }
  // The desktop's answer is the only one: "" turns libcurl's own proxy variables off, and an empty
  // exception list keeps no_proxy from sending around a proxy the desktop chose.
  fine = fine && ok(curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str()));
  if (!proxy.empty()) {
    fine = fine && ok(curl_easy_setopt(easy, CURLOPT_NOPROXY, "")) &&
           // An HTTP proxy only carries a tunnel: it never sees (nor caches, nor redirects) a request,
           // and the service's TLS inside is checked as on a direct connection.
           ok(curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L)) &&
           // An https proxy proves itself to the system's trust store (libcurl's default there), never to
           // the service's certificate.
           ok(curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L)) &&
           ok(curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
  }
  const bool bodiless = request.method == "GET" || request.method == "HEAD";
  // A request that may not be sent twice (a POST) goes on a new connection: curl sends a request again
  // by itself when a reused connection turns out dead, and such a request must never be.
  call.idempotent =
      bodiless || request.method == "PUT" || request.method == "DELETE" || request.method == "OPTIONS";
  if (!call.idempotent) fine = fine && ok(curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L));
  if (request.method == "GET") {
    fine = fine && ok(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  } else if (request.method == "HEAD") {
    fine = fine && ok(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  }
  if (!bodiless) {
    // Every other method sends its body (possibly empty) with its length.
    call.bodySize = call.body ? std::max<std::int64_t>(call.body->size(), 0) : 0;
    fine = fine && ok(curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L)) &&
           ok(curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.bodySize))) &&
           ok(curl_easy_setopt(easy, CURLOPT_READFUNCTION, CurlHttpClient::Call::onRead)) &&
           ok(curl_easy_setopt(easy, CURLOPT_READDATA, &call)) &&
           ok(curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, CurlHttpClient::Call::onSeek)) &&
           ok(curl_easy_setopt(easy, CURLOPT_SEEKDATA, &call)) &&
           ok(curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, CurlHttpClient::kUploadBuffer));
    if (request.method != "PUT")
      fine = fine && ok(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    // No 100-continue round trip before the body.
    call.headers = curl_slist_append(call.headers, "Expect:");
  }
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    if (curl_slist* more = curl_slist_append(call.headers, line.c_str()))
      call.headers = more;
    else
      fine = false;
  }
  return fine && ok(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, call.headers));
}

}  // namespace

CurlHttpClient::CurlHttpClient(const std::optional<std::string>& trustedCertificate,
                               GProxyResolver* proxies) {
  initialiseCurlOnce();
  std::optional<std::string> caFile;
  if (trustedCertificate) {
    // Refuse a file that holds no certificate now, rather than fail every request later.
    GError* error = nullptr;
    const std::string path = absolutePath(*trustedCertificate);
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(path.c_str(), &error);
    if (!certificate) {
      const std::string reason = error ? error->message : "unreadable";
      g_clear_error(&error);
      throw std::runtime_error("cannot trust " + *trustedCertificate + ": " + reason);
    }
    g_object_unref(certificate);
    caFile = path;
  }
  engine_ = std::make_shared<Engine>();
  engine_->caFile = std::move(caFile);
  engine_->proxies = G_PROXY_RESOLVER(g_object_ref(proxies ? proxies : g_proxy_resolver_get_default()));
}

CurlHttpClient::~CurlHttpClient() = default;

Task<std::optional<HttpResponse>> CurlHttpClient::send(HttpRequest request) {
  const gint64 limitUs = std::chrono::duration_cast<std::chrono::microseconds>(request.timeout).count();
  // The desktop's proxy for this URL, asked afresh: its settings or the network may have changed.
  const std::weak_ptr<Engine> weakEngine = engine_;
  PlatformCall<std::optional<std::string>> lookingUp(
      [resolver = engine_->proxies, url = request.url, limitUs](Completion<std::optional<std::string>> done) {
        ProxyLookup::start(resolver, url, limitUs, std::move(done));
      });
  const std::optional<std::string> proxy = co_await lookingUp;
  const auto engine = weakEngine.lock();  // the client may have gone meanwhile
  if (!proxy || !engine) co_return std::nullopt;

  auto call = std::make_shared<Call>();
  call->engine = engine;
  call->limitUs = limitUs;
  call->body = std::move(request.body);
  if (call->body) {
    call->body->whenReady = [weak = std::weak_ptr<Call>(call)] {
      if (auto self = weak.lock()) self->bodyReady();
    };
  }
  call->easy = curl_easy_init();
  if (!call->easy || !configure(*call, request, engine->caFile, *proxy)) call->finish(std::nullopt);
  PlatformCall<std::optional<HttpResponse>> sending([call](Completion<std::optional<HttpResponse>> done) {
    if (call->finished) {  // never sent: the failure comes in a turn of its own all the same
      done.resolve(std::nullopt);
      return;
    }
    call->done = done;
    // A sender that goes first abandons its request.
    done.whenTaskGone([weak = std::weak_ptr<Call>(call)] {
      if (auto self = weak.lock()) self->abandon();
    });
    call->start();
  });
  auto response = co_await sending;
  co_return response;
}

}  // namespace lw::gtk
