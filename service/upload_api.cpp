// The upload interface, with the faults of the plan applied to it.
//
//   POST /api/video-upload                      optional {"name": s, "size": n} → 200 {"token": t}
//   GET  /api/video-upload/T                    → 200 {"status": "local"|"uploading"|"complete", "received":
//   n} PUT  /api/video-upload/T/chunk?offset=N     body: the bytes from N → 200 {"received": n}; 409 when N
//   is
//                                               not the count
//   POST /api/video-upload/T/complete           → 200 {"status": "complete", "received": n}
// Every request about T carries "X-Upload-Token: T" (401 without it, 403 with another); an unknown T is
// 404. A PUT body is written to disk as it arrives and never held whole in memory.
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service.h"

namespace lw::service {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Both handlers are registered under this path, and early cuts it off before routeOf sees the
// rest.
constexpr std::string_view kPrefix = "/api/video-upload";
// The name under which a message carries its Exchange.
constexpr const char* kExchangeKey = "lw-upload-exchange";
// What a client reading JSON chokes on.
constexpr std::string_view kGarbage = "{\"status\": \"uploading\", \"received\": <html>";

enum class Route { create, status, chunk, complete, none };

// The state of one request, from its headers to its end. The message owns it through
// g_object_set_data_full, so the libsoup signals, timers and handlers all reach the same object.
// The service and upload pointers are borrowed.
struct Exchange {
  UploadService* service = nullptr;
  SoupServerMessage* msg = nullptr;
  Route route = Route::none;
  std::string token;
  // Stays null until the token has been checked and found; requests without it are not logged.
  Upload* upload = nullptr;
  std::optional<std::int64_t> offset;
  std::int64_t length = 0;  // body bytes received
  std::int64_t stored = 0;  // of them, written to the upload
  // Present only while a chunk's body is being accepted. Without it, gotChunk counts the bytes but
  // stores nothing.
  std::unique_ptr<UploadWriter> writer;
  ChosenFaults faults;
  // Taken when the headers are in; the throttle measures elapsed time from here.
  Clock::time_point started = Clock::now();
  // GLib source id of a pending delay or throttle, 0 for none.
  guint timer = 0;
  bool answered = false;  // the final answer's headers went out
  bool cut = false;       // the connection was (or is being) dropped
  bool logged = false;

  ~Exchange() {
    // The timer callbacks hold a bare pointer to this object, so a pending one must go with it.
    if (timer) g_source_remove(timer);
  }

  // Returns a reference in both cases, to a shared empty string when there is no fault, so callers
  // can compare names without a null check.
  const std::string& faultName() const {
    static const std::string none;
    return faults.fault ? faults.fault->fault : none;
  }
  // For the log: the fault, else a throttle, else "".
  std::string loggedFault() const {
    if (faults.fault) return faults.fault->fault;
    return faults.rate ? "throttle" : "";
  }
};

void respondJson(SoupServerMessage* msg, guint status, const json& value) {
  respond(msg, status, "application/json", value.dump() + "\n");
}

void refuse(SoupServerMessage* msg, guint status, std::string_view why) {
  respondJson(msg, status, {{"error", why}});
}

void redirect(SoupServerMessage* msg, const FaultRule& rule) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Location",
                               rule.location.c_str());
  respondJson(msg, static_cast<guint>(rule.code), {{"error", "moved"}});
}

Exchange* exchangeOf(SoupServerMessage* msg) {
  return static_cast<Exchange*>(g_object_get_data(G_OBJECT(msg), kExchangeKey));
}

// Writes at most one entry per request. A cut request is logged by cutNow, and the later call from
// finished then does nothing.
void logExchange(Exchange& e, std::optional<int> status) {
  if (e.logged || !e.upload) return;
  e.logged = true;
  UploadRequest request;
  request.method = soup_server_message_get_method(e.msg);
  request.offset = e.offset;
  request.length = e.length;
  request.stored = e.stored;
  request.status = status;
  request.fault = e.loggedFault();
  e.service->store.log(*e.upload, std::move(request));
}

// Runs when libsoup is done with the message, whether it was answered or the client left. Stopping
// the timer keeps a late callback from touching an ended message, and dropping the writer frees
// the upload for the next chunk.
void finished(SoupServerMessage* msg, gpointer) {
  auto* e = exchangeOf(msg);
  if (!e) return;
  if (e->timer) {
    g_source_remove(e->timer);
    e->timer = 0;
  }
  e->writer.reset();
  // A client that went away mid-request got no answer, whatever status libsoup set meanwhile.
  guint status = soup_server_message_get_status(msg);
  logExchange(*e, e->answered ? std::optional<int>(static_cast<int>(status)) : std::nullopt);
}

void wroteHeaders(SoupServerMessage* msg, gpointer) {
  if (auto* e = exchangeOf(msg)) e->answered = true;
}

// Drops the connection outside libsoup's own callbacks: with a TCP reset (SO_LINGER {1, 0}), or closed
// without an answer.
gboolean dropConnection(gpointer data) {
  auto* msg = static_cast<SoupServerMessage*>(data);
  auto* e = exchangeOf(msg);
  // The fault decides the manner of the drop: "reset" sends a TCP reset, anything else closes the
  // stream in the ordinary way.
  bool reset = e && e->faultName() == "reset";
  GSocket* socket = soup_server_message_get_socket(msg);
  // An own reference keeps the socket usable once the connection has been taken from the message.
  if (socket) g_object_ref(socket);
  GIOStream* stream = soup_server_message_steal_connection(msg);
  if (reset && socket) {
    // Lingering switched on with a time of zero makes close discard unsent data and send RST
    // instead of FIN. It has to be set before the close.
    struct linger lingering = {1, 0};
    setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
    g_socket_close(socket, nullptr);
  }
  if (stream) {
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
  }
  if (socket) g_object_unref(socket);
  // Gives back the reference that cutNow took for the idle callback.
  g_object_unref(msg);
  return G_SOURCE_REMOVE;
}

// Starts the drop, once per request. The writer goes first so a retry does not find the upload
// busy, and the entry is logged without a status because no answer will follow. Pausing stops
// libsoup from carrying on with the message until the idle callback takes the connection.
void cutNow(Exchange& e) {
  if (e.cut) return;
  e.cut = true;
  e.writer.reset();
  logExchange(e, std::nullopt);
  soup_server_message_pause(e.msg);
  // Deferred to the main loop because this runs inside libsoup's handlers and signals. The extra
  // reference keeps the message, and with it the Exchange, alive until then.
  g_idle_add(dropConnection, g_object_ref(e.msg));
}

// The answer a request gets once its faults allow it.
void answer(Exchange& e) {
  auto& store = e.service->store;
  auto* msg = e.msg;
  // Comes before the route is looked at, so a garbage answer to a complete request leaves the
  // upload unmarked. A chunk's bytes are already stored by now and still count.
  if (e.faultName() == "garbage") {
    respond(msg, SOUP_STATUS_OK, "application/json", kGarbage);
    return;
  }
  switch (e.route) {
    case Route::status:
      respondJson(msg, SOUP_STATUS_OK, UploadStore::statusJson(*e.upload));
      return;
    case Route::chunk:
      respondJson(msg, SOUP_STATUS_OK, {{"received", e.upload->received}});
      return;
    case Route::complete:
      // Marked before the status is built, so the answer already says "complete".
      store.markComplete(*e.upload);
      respondJson(msg, SOUP_STATUS_OK, UploadStore::statusJson(*e.upload));
      return;
    default:
      refuse(msg, SOUP_STATUS_NOT_FOUND, "not found");
  }
}

// Ends a delay. The timer id is cleared first because returning G_SOURCE_REMOVE destroys the
// source, and removing it again later would be an error. The answer is set before the message
// resumes, so libsoup has something to send.
gboolean answerLater(gpointer data) {
  auto* e = static_cast<Exchange*>(data);
  e->timer = 0;
  answer(*e);
  soup_server_message_unpause(e->msg);
  return G_SOURCE_REMOVE;
}

// Applies the request's fault, or answers. A chunk's body has been read and stored by now.
void finish(Exchange& e) {
  const auto& fault = e.faults.fault;
  std::string_view name = e.faultName();
  // Only status and complete requests get here with a code or redirect fault; early has already
  // answered a chunk that has one.
  if (name == "code") {
    refuse(e.msg, static_cast<guint>(fault->code), "injected fault");
  } else if (name == "redirect") {
    redirect(e.msg, *fault);
  } else if (name == "reset" || name == "close") {
    cutNow(e);
  } else if (name == "delay") {
    // The message stays paused until answerLater resumes it; a delay of 2 seconds becomes a timer
    // of 2000 ms.
    soup_server_message_pause(e.msg);
    e.timer = g_timeout_add(static_cast<guint>(fault->seconds * 1000), answerLater, &e);
  } else {
    answer(e);
  }
}

// Lets the body flow again after a throttle pause. With the id cleared, gotChunk can set the next
// timer.
gboolean resumeBody(gpointer data) {
  auto* e = static_cast<Exchange*>(data);
  e->timer = 0;
  soup_server_message_unpause(e->msg);
  return G_SOURCE_REMOVE;
}

// Where a cut of this chunk falls: reset defaults to before the body, close to after the whole body.
std::optional<std::int64_t> cutAfter(const Exchange& e) {
  std::string_view name = e.faultName();
  if (name != "reset" && name != "close") return std::nullopt;
  if (e.faults.fault->after) return *e.faults.fault->after;
  if (name == "reset") return 0;
  // A close without a position is left to finish, which runs after the body has been stored.
  return std::nullopt;
}

// Takes each piece of a request body as it arrives: finds how much of it falls before a cut,
// writes that much, then cuts or throttles. Pieces that arrive after a cut are ignored.
void gotChunk(SoupServerMessage* msg, GBytes* chunk, gpointer) {
  auto* e = exchangeOf(msg);
  if (!e || e->cut) return;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
  std::int64_t take = static_cast<std::int64_t>(size);
  auto after = e->writer ? cutAfter(*e) : std::nullopt;
  // With a cut after 1000 bytes, 900 received and a piece of 200, the sum of 1100 reaches the
  // limit and take shrinks to 100. Landing exactly on the limit cuts as well.
  bool cut = after && e->length + take >= *after;
  if (cut) take = std::max<std::int64_t>(0, *after - e->length);
  e->length += take;
  if (!e->writer) return;  // refused: drained, not stored
  // Dropping the writer makes the rest of the body drain unstored. The status set here also keeps
  // libsoup from calling the normal handler.
  if (!e->writer->write(data, static_cast<std::size_t>(take))) {
    e->writer.reset();
    refuse(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "cannot store the chunk");
    return;
  }
  e->stored += take;
  if (cut) {
    cutNow(*e);
    return;
  }
  if (e->faults.rate) {
    // Hold the body back until it has taken as long as the rate allows.
    double due = static_cast<double>(e->length) / static_cast<double>(*e->faults.rate);
    double elapsed = std::chrono::duration<double>(Clock::now() - e->started).count();
    if (due > elapsed && !e->timer) {
      soup_server_message_pause(msg);
      // The extra millisecond makes up for the fraction the cast drops, so the body does not
      // resume early.
      e->timer = g_timeout_add(static_cast<guint>((due - elapsed) * 1000) + 1, resumeBody, e);
    }
  }
}

// Accepts digits alone: a sign, a space, an empty value or a missing parameter gives nullopt. At
// most 18 digits are allowed, which keeps the value below 10^18 and within 64 bits.
std::optional<std::int64_t> parseOffset(GHashTable* query) {
  const char* text = query ? static_cast<const char*>(g_hash_table_lookup(query, "offset")) : nullptr;
  if (!text || !*text || std::strlen(text) > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + (*c - '0');
  }
  return value;
}

// Splits what follows the prefix: "/T" is status, "/T/chunk" and "/T/complete" name their steps,
// and an empty rest or "/" is create. "/T/" and deeper paths give none. The token is filled in but
// not checked here.
Route routeOf(std::string_view rest, std::string& token) {
  if (rest.empty() || rest == "/") return Route::create;
  if (rest[0] != '/') return Route::none;
  rest.remove_prefix(1);
  auto slash = rest.find('/');
  token = std::string(rest.substr(0, slash));
  if (token.empty()) return Route::none;
  if (slash == std::string_view::npos) return Route::status;
  auto tail = rest.substr(slash);
  if (tail == "/chunk") return Route::chunk;
  if (tail == "/complete") return Route::complete;
  return Route::none;
}

// The single method each route accepts; early has turned Route::none away before asking.
const char* methodFor(Route route) {
  switch (route) {
    case Route::create:
    case Route::complete:
      return "POST";
    case Route::status:
      return "GET";
    case Route::chunk:
      return "PUT";
    default:
      return "";
  }
}

// Runs once the headers are in: routes the request, checks its token and, for a chunk, decides whether
// its body is stored, before any of the body is read.
void early(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
  try {
    auto* e = new Exchange;
    e->service = static_cast<UploadService*>(data);
    e->msg = msg;
    // Attached before the first check, so the message frees the Exchange on every way out.
    g_object_set_data_full(G_OBJECT(msg), kExchangeKey, e,
                           [](gpointer p) { delete static_cast<Exchange*>(p); });
    g_signal_connect(msg, "finished", G_CALLBACK(finished), nullptr);
    g_signal_connect(msg, "wrote-headers", G_CALLBACK(wroteHeaders), nullptr);
    // Turned off before any body arrives, so refused bodies are not collected either; gotChunk
    // sees the pieces instead.
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    g_signal_connect(msg, "got-chunk", G_CALLBACK(gotChunk), nullptr);

    e->route = routeOf(std::string_view(path).substr(kPrefix.size()), e->token);
    // Setting a status here settles the request: libsoup still reads the body but skips the normal
    // handler. The other refusals below rely on this too.
    if (e->route == Route::none) return refuse(msg, SOUP_STATUS_NOT_FOUND, "not found");
    if (std::string_view(soup_server_message_get_method(msg)) != methodFor(e->route))
      return refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
    if (e->route == Route::create) {
      // A create body is small JSON that the handler parses in one piece, so this route collects
      // it after all.
      soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), TRUE);
      return;
    }

    const char* header =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "X-Upload-Token");
    if (!header) return refuse(msg, SOUP_STATUS_UNAUTHORIZED, "X-Upload-Token is missing");
    // The header is compared with the path before the lookup, so 404 is given only to a client
    // whose two tokens agree.
    if (e->token != header) return refuse(msg, SOUP_STATUS_FORBIDDEN, "X-Upload-Token does not match");
    e->upload = e->service->store.find(e->token);
    if (!e->upload) return refuse(msg, SOUP_STATUS_NOT_FOUND, "unknown upload");

    RequestKind kind = e->route == Route::status  ? RequestKind::status
                       : e->route == Route::chunk ? RequestKind::chunk
                                                  : RequestKind::complete;
    if (e->route == Route::chunk) {
      // Parsed before the fault plan is asked, so a request with a malformed offset takes no fault
      // from it.
      e->offset = parseOffset(query);
      if (!e->offset) return refuse(msg, SOUP_STATUS_BAD_REQUEST, "offset is a decimal byte count");
    }
    e->faults = e->service->faults.take(kind);
    // Status and complete requests have their faults applied in finish.
    if (e->route != Route::chunk) return;

    // These faults answer before a writer exists, so the upload's count does not move and the
    // client can send the same chunk again.
    if (e->faultName() == "code")
      return refuse(msg, static_cast<guint>(e->faults.fault->code), "injected fault");
    if (e->faultName() == "redirect") return redirect(msg, *e->faults.fault);
    auto& upload = *e->upload;
    // Chunks must follow one another without gap or overlap, one at a time. With 4096 bytes
    // stored, a PUT at offset 0 gets 409, and the body tells the client to go on from 4096.
    if (upload.busy || upload.complete || *e->offset != upload.received) {
      auto body = UploadStore::statusJson(upload);
      body["error"] = upload.busy ? "another chunk is being stored" : "offset does not match";
      return respondJson(msg, SOUP_STATUS_CONFLICT, body);
    }
    // Creating the writer marks the upload busy, so a second chunk gets 409 until this writer is
    // destroyed.
    e->writer = std::make_unique<UploadWriter>(e->service->store, upload);
    if (!e->writer->ok()) {
      e->writer.reset();
      return refuse(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "cannot store the chunk");
    }
    // A cut at 0 happens now, before any of the body is stored.
    if (auto after = cutAfter(*e); after && *after == 0) cutNow(*e);
  } catch (...) {
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
  }
}

// Makes an upload from an optional name and size. A failure in the store throws, and handler turns
// that into a 500.
void create(UploadService& service, SoupServerMessage* msg) {
  GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Parsing without exceptions gives a discarded value for bad JSON, which the object check below
  // refuses. An empty body counts as {}.
  json body = size ? json::parse(data, data + size, nullptr, false) : json::object();
  g_bytes_unref(bytes);
  if (!body.is_object()) return refuse(msg, SOUP_STATUS_BAD_REQUEST, "the body is a JSON object or empty");
  std::string name;
  std::optional<std::int64_t> fileSize;
  if (body.contains("name")) {
    if (!body["name"].is_string()) return refuse(msg, SOUP_STATUS_BAD_REQUEST, "\"name\" is a string");
    name = body["name"].get<std::string>();
  }
  // A null size means the same as none; a fraction such as 1.5 or a negative number is refused.
  if (body.contains("size") && !body["size"].is_null()) {
    if (!body["size"].is_number_integer() || body["size"] < 0)
      return refuse(msg, SOUP_STATUS_BAD_REQUEST, "\"size\" is a byte count");
    fileSize = body["size"].get<std::int64_t>();
  }
  auto& upload = service.store.create(name, fileSize);
  respondJson(msg, SOUP_STATUS_OK, {{"token", upload.token}});
}

// Runs once the whole body is in, and only if early and gotChunk have set no status.
void handler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  try {
    auto* e = exchangeOf(msg);
    if (!e || e->cut) return;
    if (e->route == Route::create) return create(*static_cast<UploadService*>(data), msg);
    // Synced before the answer, so a count reported to the client is already on disk. A chunk that
    // has lost its writer counts as failed.
    if (e->route == Route::chunk && !(e->writer && e->writer->sync()))
      return refuse(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "cannot store the chunk");
    // Releases the upload before the fault is applied; a delayed answer would otherwise keep it
    // busy for the whole delay.
    e->writer.reset();
    finish(*e);
  } catch (...) {
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
  }
}

}  // namespace

// The early handler runs on the headers and the normal one after the body; both are needed for a
// chunk. The service is kept by address and must outlive the server.
void addUploadApi(SoupServer* server, UploadService& service) {
  soup_server_add_early_handler(server, std::string(kPrefix).c_str(), early, &service, nullptr);
  soup_server_add_handler(server, std::string(kPrefix).c_str(), handler, &service, nullptr);
}

}  // namespace lw::service
