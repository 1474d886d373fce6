#include "video_endpoint.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kept/video_range.h"
#include "support/log.h"
#include "support/main_loop.h"
#include "support/self_signed_certificate.h"

namespace lw::gtk {

namespace {

// Blocks read from the file, and how many may wait to be written per answer: memory stays bounded
// whatever the range asks for.
constexpr std::int64_t kBlock = 1 << 20;
constexpr std::int64_t kBlocksAhead = 2;

std::string randomToken() {
  unsigned char bytes[16];  // 128 bits
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("video endpoint: no random numbers");
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 15]);
  }
  return token;
}

// Compares without an early exit, so the time taken says nothing about how much of the token matched.
bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void answerEmpty(SoupServerMessage* msg, guint status) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_message_headers_set_content_length(soup_server_message_get_response_headers(msg), 0);
}

GBytes* takeBytes(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
}

// What the file gave when it was opened off the main loop.
struct Opened {
  std::shared_ptr<const VideoStream> stream;
  guint failure = SOUP_STATUS_NOT_FOUND;
  std::int64_t size = 0;  // for a range that cannot be satisfied
};

Opened openVideo(const std::string& path, const std::optional<std::string>& range) {
  Opened opened;
  if (auto stream = VideoStream::open(path, range, RangePolicy::toRangeEnd)) {
    opened.stream = std::make_shared<const VideoStream>(std::move(*stream));
    return opened;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    opened.failure = SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE;
    opened.size = static_cast<std::int64_t>(info.st_size);
  }
  return opened;
}

// One answer being streamed. Lives on the main loop; workers only ever see its VideoStream.
struct Transfer : std::enable_shared_from_this<Transfer> {
  GRef<SoupServerMessage> msg;  // let go once the message has finished
  std::shared_ptr<const VideoStream> stream;
  std::string allowOrigin;
  bool head = false;
  bool log = false;
  std::chrono::milliseconds blockDelay{0};
  std::string rangeText;
  std::int64_t nextRead = 0;  // offset in the plan of the next block to read
  std::int64_t waiting = 0;   // blocks read but not yet written
  bool reading = false;
  bool done = false;

  void start(Opened opened);
  void readMore();
  void append(std::string block);
  void finished();
};

void Transfer::start(Opened opened) {
  if (done) return;
  SoupServerMessage* m = msg.get();
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(m);
  if (!allowOrigin.empty()) {
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", allowOrigin.c_str());
    soup_message_headers_replace(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
  }
  if (!opened.stream) {
    log::info("video endpoint: answered ", opened.failure, " for a kept video");
    answerEmpty(m, opened.failure);
    if (opened.failure == SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE)
      soup_message_headers_replace(headers, "Content-Range",
                                   ("bytes */" + std::to_string(opened.size)).c_str());
    if (log) g_printerr("lapwarden: video %u range=%s\n", opened.failure, rangeText.c_str());
    soup_server_message_unpause(m);
    return;
  }
  stream = std::move(opened.stream);
  soup_server_message_set_status(m, static_cast<guint>(stream->status()), nullptr);
  for (const auto& [name, value] : stream->headers())
    if (name != "Content-Length") soup_message_headers_replace(headers, name.c_str(), value.c_str());
  soup_message_headers_set_content_length(headers, static_cast<goffset>(stream->plan().length));
  if (log)
    g_printerr("lapwarden: video %d range=%s %s\n", stream->status(), rangeText.c_str(),
               soup_message_headers_get_one(headers, "Content-Range"));
  SoupMessageBody* body = soup_server_message_get_response_body(m);
  // Written blocks are dropped at once instead of being kept for the whole answer.
  soup_message_body_set_accumulate(body, FALSE);
  if (head) {
    soup_message_body_complete(body);
    soup_server_message_unpause(m);
    return;
  }
  readMore();
}

void Transfer::readMore() {
  if (done || reading || !stream || nextRead >= stream->plan().length || waiting >= kBlocksAhead) return;
  reading = true;
  // The worker holds only the stream; the transfer itself is let go on the main loop.
  auto* keep = new std::shared_ptr<Transfer>(shared_from_this());
  auto file = stream;
  const std::int64_t offset = nextRead;
  auto read = [keep, file, offset] {
    mainLoop().runInBackground([keep, file, offset] {
      std::string block = file->read(offset, kBlock);
      mainLoop().post([keep, block = std::move(block)]() mutable {
        std::unique_ptr<std::shared_ptr<Transfer>> owner(keep);
        (*owner)->append(std::move(block));
      });
    });
  };
  if (blockDelay.count() > 0)
    mainLoop().postAfter(blockDelay, read);
  else
    read();
}

void Transfer::append(std::string block) {
  reading = false;
  if (done) return;
  SoupMessageBody* body = soup_server_message_get_response_body(msg.get());
  if (block.empty()) {
    // The file shrank or failed under us: end here; the client sees fewer bytes than announced.
    log::info("video endpoint: a kept video ended early: its file shrank or cannot be read");
    nextRead = stream->plan().length;
  } else {
    nextRead += static_cast<std::int64_t>(block.size());
    ++waiting;
    GBytes* bytes = takeBytes(std::move(block));
    soup_message_body_append_bytes(body, bytes);
    g_bytes_unref(bytes);
  }
  if (nextRead >= stream->plan().length) soup_message_body_complete(body);
  soup_server_message_unpause(msg.get());
  readMore();
}

void Transfer::finished() {
  done = true;
  // Let go of the message outside its own signal emission.
  mainLoop().post([message = std::move(msg)] {});
}

using TransferBox = std::shared_ptr<Transfer>;

void onWroteChunk(SoupServerMessage*, gpointer data) {
  auto& transfer = *static_cast<TransferBox*>(data);
  try {
    if (transfer->waiting > 0) --transfer->waiting;
    transfer->readMore();
  } catch (...) {
    // Nothing may escape a C callback; the answer simply ends short.
    log::caught(log::Level::info, "sending more of a video answer");
  }
}

void onFinished(SoupServerMessage*, gpointer data) {
  try {
    (*static_cast<TransferBox*>(data))->finished();
  } catch (...) {
    log::caught(log::Level::debug, "ending a video answer");
  }
}

void freeBox(gpointer data, GClosure*) { delete static_cast<TransferBox*>(data); }

CertificateSubject endpointSubject() { return {"Lapwarden", "127.0.0.1", "IP:127.0.0.1"}; }

GRef<GTlsCertificate> loadCertificate(const CertificateFiles& files) {
  return GRef<GTlsCertificate>::adopt(
      g_tls_certificate_new_from_files(files.certificate.c_str(), files.key.c_str(), nullptr));
}

}  // namespace

// Accepting connections for the endpoint. libsoup's own listener stops for good at the first failed
// accept (EMFILE included) and starts a TLS handshake at once for every connection, each holding a GIO
// worker thread until the peer speaks; so the endpoint accepts itself, within its limits, and hands each
// connection to the server only once its handshake is done.
static void deleteTicket(gpointer ticket);

class VideoDoor : public std::enable_shared_from_this<VideoDoor> {
 public:
  // What a callback of GIO or GObject holds: the door may be gone when it runs.
  struct Ticket {
    std::weak_ptr<VideoDoor> door;
    std::uint64_t id;
  };

  VideoDoor(SoupServer* server, GTlsCertificate* certificate, VideoEndpointLimits limits)
      : server_(server), certificate_(certificate), limits_(limits) {}
  ~VideoDoor();
  VideoDoor(const VideoDoor&) = delete;
  VideoDoor& operator=(const VideoDoor&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and starts accepting; the port, or throws.
  int listen();

 private:
  enum class State {
    waiting,      // accepted, nothing received yet
    queued,       // has sent something, waits for a handshake
    handshaking,  // TLS handshake running
    idle,         // with the server, no complete request yet (or between requests)
    busy,         // with the server, a request read and its answer not yet finished
  };
  struct Connection {
    GRef<GSocket> socket;
    State state = State::waiting;
    bool closing = false;
    std::uint64_t idleSince = 0;  // order in which connections became idle
    GSource* readable = nullptr;
    guint timer = 0;
    GRef<GCancellable> cancel;
    GRef<GSocketAddress> remote;  // how the server's messages name this connection
  };

  void startAccepting();
  void pauseAccepting();
  static gboolean onAcceptable(GSocket*, GIOCondition, gpointer self);
  static gboolean onAcceptPauseOver(gpointer self);
  void admit(int fd);
  bool makeRoom();
  static gboolean onReadable(GSocket*, GIOCondition, gpointer ticket);
  void startHandshakes();
  static void onHandshake(GObject* source, GAsyncResult* result, gpointer ticket);
  void handOver(std::uint64_t id, GIOStream* tls);
  static void onServerGone(gpointer ticket, GObject*);
  void armTimer(std::uint64_t id);
  static gboolean onTimer(gpointer ticket);
  void close(std::uint64_t id);
  void forget(std::uint64_t id);
  Connection* find(std::uint64_t id);
  Connection* findByMessage(SoupServerMessage* msg, std::uint64_t* id);
  static void onRequestRead(SoupServer*, SoupServerMessage* msg, gpointer self);
  static void onRequestEnded(SoupServer*, SoupServerMessage* msg, gpointer self);

  SoupServer* server_;
  GTlsCertificate* certificate_;
  VideoEndpointLimits limits_;
  GRef<GSocket> listening_;
  GSource* accepting_ = nullptr;
  guint acceptPause_ = 0;
  gint64 lastPauseReport_ = 0;
  std::map<std::uint64_t, Connection> connections_;  // by the order they were accepted
  std::deque<std::uint64_t> queue_;                  // waiting for a handshake
  std::size_t handshakes_ = 0;
  std::uint64_t nextId_ = 1;
  std::uint64_t idleOrder_ = 0;
  std::vector<gulong> signals_;
};

static void deleteTicket(gpointer ticket) { delete static_cast<VideoDoor::Ticket*>(ticket); }

int VideoDoor::listen() {
  g_autoptr(GError) error = nullptr;
  listening_ = GRef<GSocket>::adopt(
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error));
  if (!listening_) throw std::runtime_error(std::string("video endpoint: no socket: ") + error->message);
  g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  g_autoptr(GSocketAddress) address = g_inet_socket_address_new(loopback, 0);
  // Connections waiting here cost the process nothing; the kernel caps the number.
  g_socket_set_listen_backlog(listening_.get(), 128);
  if (!g_socket_bind(listening_.get(), address, TRUE, &error) || !g_socket_listen(listening_.get(), &error))
    throw std::runtime_error(std::string("video endpoint: cannot listen: ") + error->message);
  g_autoptr(GSocketAddress) bound = g_socket_get_local_address(listening_.get(), &error);
  if (!bound) throw std::runtime_error(std::string("video endpoint: no port: ") + error->message);
  const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));

  signals_.push_back(g_signal_connect(server_, "request-read", G_CALLBACK(onRequestRead), this));
  signals_.push_back(g_signal_connect(server_, "request-finished", G_CALLBACK(onRequestEnded), this));
  signals_.push_back(g_signal_connect(server_, "request-aborted", G_CALLBACK(onRequestEnded), this));
  startAccepting();
  return port;
}

VideoDoor::~VideoDoor() {
  for (const gulong id : signals_) g_signal_handler_disconnect(server_, id);
  if (accepting_) {
    g_source_destroy(accepting_);
    g_source_unref(accepting_);
  }
  if (acceptPause_) g_source_remove(acceptPause_);
  for (auto& [id, connection] : connections_) {
    if (connection.readable) {
      g_source_destroy(connection.readable);
      g_source_unref(connection.readable);
    }
    if (connection.timer) g_source_remove(connection.timer);
    if (connection.cancel) g_cancellable_cancel(connection.cancel.get());
    // Those with the server are closed by it; the others here.
    if (connection.state == State::waiting || connection.state == State::queued)
      g_socket_close(connection.socket.get(), nullptr);
  }
  if (listening_) g_socket_close(listening_.get(), nullptr);
}

void VideoDoor::startAccepting() {
  accepting_ = g_socket_create_source(listening_.get(), G_IO_IN, nullptr);
  g_source_set_callback(accepting_, G_SOURCE_FUNC(onAcceptable), this, nullptr);
  g_source_attach(accepting_, nullptr);
}

void VideoDoor::pauseAccepting() {
  // Said at most once a minute: a flood can make this happen many times a second.
  const gint64 now = g_get_monotonic_time();
  if (lastPauseReport_ == 0 || now - lastPauseReport_ >= 60 * G_USEC_PER_SEC) {
    lastPauseReport_ = now;
    log::warning("video endpoint cannot accept (", g_strerror(errno), "); trying again");
  }
  g_source_destroy(accepting_);
  g_source_unref(accepting_);
  accepting_ = nullptr;
  // The listening socket stays readable, so waiting on it now would spin.
  acceptPause_ = g_timeout_add(static_cast<guint>(limits_.acceptPause.count()), onAcceptPauseOver, this);
}

gboolean VideoDoor::onAcceptPauseOver(gpointer self) {
  auto* door = static_cast<VideoDoor*>(self);
  door->acceptPause_ = 0;
  door->startAccepting();
  return G_SOURCE_REMOVE;
}

gboolean VideoDoor::onAcceptable(GSocket*, GIOCondition, gpointer self) {
  auto* door = static_cast<VideoDoor*>(self);
  try {
    // A bounded number per turn, so a flood of connections cannot hold the main loop.
    for (int i = 0; i < 32; ++i) {
      const int fd =
          ::accept4(g_socket_get_fd(door->listening_.get()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        door->admit(fd);
        continue;
      }
      switch (errno) {
        case EAGAIN:
          return G_SOURCE_CONTINUE;
        // One connection gone wrong, or a network error passed on by accept: the next may be fine.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
          continue;
        default:
          // EMFILE, ENFILE, ENOBUFS, ENOMEM or anything unforeseen: never stop for good.
          door->pauseAccepting();
          return G_SOURCE_REMOVE;
      }
    }
  } catch (...) {
    // Nothing may escape a C callback; accepting goes on at the next turn.
    log::caught(log::Level::warning, "accepting video endpoint connections");
  }
  return G_SOURCE_CONTINUE;
}

void VideoDoor::admit(int fd) {
  if (!makeRoom()) {
    ::close(fd);  // every connection is in the middle of an answer
    return;
  }
  g_autoptr(GError) error = nullptr;
  GRef<GSocket> socket = GRef<GSocket>::adopt(g_socket_new_from_fd(fd, &error));
  if (!socket) {
    ::close(fd);
    return;
  }
  const std::uint64_t id = nextId_++;
  Connection& connection = connections_[id];
  connection.socket = std::move(socket);
  connection.idleSince = ++idleOrder_;
  connection.readable = g_socket_create_source(
      connection.socket.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback(connection.readable, G_SOURCE_FUNC(onReadable), new Ticket{weak_from_this(), id},
                        deleteTicket);
  g_source_attach(connection.readable, nullptr);
  armTimer(id);
}

bool VideoDoor::makeRoom() {
  // Those closing hold their descriptor only a moment longer: at most as many again as the limit.
  std::size_t open = 0;
  Connection* oldest = nullptr;
  std::uint64_t oldestId = 0;
  for (auto& [id, connection] : connections_) {
    if (connection.closing) continue;
    ++open;
    if (connection.state == State::busy) continue;
    if (!oldest || connection.idleSince < oldest->idleSince) {
      oldest = &connection;
      oldestId = id;
    }
  }
  if (open < limits_.connections) return true;
  // The one idle longest makes room; answers being sent are never cut.
  if (!oldest) return false;
  close(oldestId);
  return true;
}

gboolean VideoDoor::onReadable(GSocket*, GIOCondition, gpointer data) {
  auto* ticket = static_cast<Ticket*>(data);
  auto door = ticket->door.lock();
  if (!door) return G_SOURCE_REMOVE;
  Connection* connection = door->find(ticket->id);
  if (!connection) return G_SOURCE_REMOVE;
  g_source_unref(connection->readable);
  connection->readable = nullptr;
  connection->state = State::queued;
  door->queue_.push_back(ticket->id);
  door->startHandshakes();
  return G_SOURCE_REMOVE;
}

void VideoDoor::startHandshakes() {
  while (handshakes_ < limits_.handshakes && !queue_.empty()) {
    const std::uint64_t id = queue_.front();
    queue_.pop_front();
    Connection* connection = find(id);
    if (!connection || connection->state != State::queued) continue;
    g_autoptr(GSocketConnection) base =
        g_socket_connection_factory_create_connection(connection->socket.get());
    g_autoptr(GError) error = nullptr;
    g_autoptr(GIOStream) tls = g_tls_server_connection_new(G_IO_STREAM(base), certificate_, &error);
    if (!tls) {
      close(id);
      continue;
    }
    g_object_set(tls, "require-close-notify", FALSE, nullptr);
    connection->state = State::handshaking;
    connection->cancel = GRef<GCancellable>::adopt(g_cancellable_new());
    ++handshakes_;
    g_tls_connection_handshake_async(G_TLS_CONNECTION(tls), G_PRIORITY_DEFAULT, connection->cancel.get(),
                                     onHandshake, new Ticket{weak_from_this(), id});
  }
}

void VideoDoor::onHandshake(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
  const bool done = g_tls_connection_handshake_finish(G_TLS_CONNECTION(source), result, nullptr);
  auto door = ticket->door.lock();
  if (!door) {
    g_io_stream_close(G_IO_STREAM(source), nullptr, nullptr);
    return;
  }
  try {
    --door->handshakes_;
    Connection* connection = door->find(ticket->id);
    if (!done || !connection || connection->closing) {
      g_io_stream_close(G_IO_STREAM(source), nullptr, nullptr);
      door->forget(ticket->id);
    } else {
      door->handOver(ticket->id, G_IO_STREAM(source));
    }
    door->startHandshakes();
  } catch (...) {
    // Nothing may escape a C callback.
    log::caught(log::Level::warning, "starting a video endpoint handshake");
  }
}

void VideoDoor::handOver(std::uint64_t id, GIOStream* tls) {
  Connection& connection = *find(id);
  connection.cancel.reset();
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSocketAddress) local = g_socket_get_local_address(connection.socket.get(), nullptr);
  connection.remote =
      GRef<GSocketAddress>::adopt(g_socket_get_remote_address(connection.socket.get(), nullptr));
  if (!local || !connection.remote ||
      !soup_server_accept_iostream(server_, tls, local, connection.remote.get(), &error)) {
    g_io_stream_close(tls, nullptr, nullptr);
    forget(id);
    return;
  }
  connection.state = State::idle;
  connection.idleSince = ++idleOrder_;
  // The server owns the connection now; it is gone when the server lets go of it.
  g_object_weak_ref(G_OBJECT(tls), onServerGone, new Ticket{weak_from_this(), id});
}

void VideoDoor::onServerGone(gpointer data, GObject*) {
  std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
  if (auto door = ticket->door.lock()) door->forget(ticket->id);
}

void VideoDoor::armTimer(std::uint64_t id) {
  Connection* connection = find(id);
  if (!connection) return;
  if (connection->timer) g_source_remove(connection->timer);
  connection->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(limits_.idle.count()),
                                         onTimer, new Ticket{weak_from_this(), id}, deleteTicket);
}

gboolean VideoDoor::onTimer(gpointer data) {
  auto* ticket = static_cast<Ticket*>(data);
  auto door = ticket->door.lock();
  if (!door) return G_SOURCE_REMOVE;
  Connection* connection = door->find(ticket->id);
  if (!connection) return G_SOURCE_REMOVE;
  connection->timer = 0;
  if (connection->closing) {
    // The server has closed it but still holds on to it.
    if (g_socket_is_closed(connection->socket.get())) door->forget(ticket->id);
  } else {
    door->close(ticket->id);
  }
  return G_SOURCE_REMOVE;
}

void VideoDoor::close(std::uint64_t id) {
  Connection* connection = find(id);
  if (!connection || connection->closing) return;
  switch (connection->state) {
    case State::waiting:
    case State::queued:
      g_socket_close(connection->socket.get(), nullptr);
      forget(id);
      return;
    case State::handshaking:
      // The handshake ends at once, and with it the connection.
      connection->closing = true;
      g_cancellable_cancel(connection->cancel.get());
      g_socket_shutdown(connection->socket.get(), TRUE, TRUE, nullptr);
      return;
    case State::idle:
    case State::busy:
      // The server sees the end of the stream and closes the connection itself.
      connection->closing = true;
      g_socket_shutdown(connection->socket.get(), TRUE, TRUE, nullptr);
      armTimer(id);
      return;
  }
}

void VideoDoor::forget(std::uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  if (connection.readable) {
    g_source_destroy(connection.readable);
    g_source_unref(connection.readable);
  }
  if (connection.timer) g_source_remove(connection.timer);
  connections_.erase(it);
}

VideoDoor::Connection* VideoDoor::find(std::uint64_t id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : &it->second;
}

VideoDoor::Connection* VideoDoor::findByMessage(SoupServerMessage* msg, std::uint64_t* found) {
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  for (auto& [id, connection] : connections_)
    if (connection.remote && connection.remote.get() == remote) {
      *found = id;
      return &connection;
    }
  return nullptr;
}

void VideoDoor::onRequestRead(SoupServer*, SoupServerMessage* msg, gpointer self) {
  auto* door = static_cast<VideoDoor*>(self);
  std::uint64_t id = 0;
  Connection* connection = door->findByMessage(msg, &id);
  if (!connection || connection->closing) return;
  connection->state = State::busy;
  if (connection->timer) g_source_remove(connection->timer);
  connection->timer = 0;
}

void VideoDoor::onRequestEnded(SoupServer*, SoupServerMessage* msg, gpointer self) {
  auto* door = static_cast<VideoDoor*>(self);
  std::uint64_t id = 0;
  Connection* connection = door->findByMessage(msg, &id);
  if (!connection || connection->closing) return;
  connection->state = State::idle;
  connection->idleSince = ++door->idleOrder_;
  door->armTimer(id);
}

void prepareVideoEndpointCertificate(const std::string& certificateFolder) {
  try {
    ensureSelfSignedCertificate(certificateFolder, endpointSubject());
  } catch (...) {
    // The endpoint tries again and says why it cannot.
    log::caught(log::Level::info, "making the video endpoint's certificate");
  }
}

VideoEndpoint::VideoEndpoint(VideoLookup lookup, const std::string& certificateFolder,
                             std::string allowOrigin, VideoEndpointLimits limits)
    : lookup_(std::move(lookup)),
      allowOrigin_(std::move(allowOrigin)),
      token_(randomToken()),
      log_(g_strcmp0(g_getenv("LW_VIDEO_LOG"), "1") == 0) {
  if (const char* delay = g_getenv("LW_VIDEO_ENDPOINT_BLOCK_MS"))
    blockDelay_ = std::chrono::milliseconds(g_ascii_strtoull(delay, nullptr, 10));
  CertificateFiles files = ensureSelfSignedCertificate(certificateFolder, endpointSubject());
  certificate_ = loadCertificate(files);
  if (!certificate_) {
    // A damaged pair from an earlier run: make a new one.
    files = replaceSelfSignedCertificate(certificateFolder, endpointSubject());
    certificate_ = loadCertificate(files);
  }
  if (!certificate_) throw std::runtime_error("video endpoint: cannot load " + files.certificate.string());
  certificateFile_ = files.certificate.string();

  server_ = GRef<SoupServer>::adopt(SOUP_SERVER(soup_server_new(nullptr, nullptr)));
  soup_server_add_handler(server_.get(), nullptr, onRequest, this, nullptr);
  // libsoup keeps a connection alive after an answer only while it has a listener of its own. It gets one
  // that never has anything to accept (one end of a socket pair nobody writes to); the door accepts.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error("video endpoint: no socket pair");
  parkedPeer_ = pair[1];
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSocket) parked = g_socket_new_from_fd(pair[0], &error);
  if (!parked) {
    ::close(pair[0]);
    throw std::runtime_error(std::string("video endpoint: ") + error->message);
  }
  if (!soup_server_listen_socket(server_.get(), parked, SoupServerListenOptions{}, &error))
    throw std::runtime_error(std::string("video endpoint: cannot listen: ") + error->message);
  door_ = std::make_shared<VideoDoor>(server_.get(), certificate_.get(), limits);
  port_ = door_->listen();
}

VideoEndpoint::~VideoEndpoint() {
  if (server_) {
    soup_server_remove_handler(server_.get(), nullptr);
    soup_server_disconnect(server_.get());
  }
  door_.reset();
  if (parkedPeer_ >= 0) ::close(parkedPeer_);
}

std::string VideoEndpoint::base() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/v/";
}

void VideoEndpoint::onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                              gpointer self) {
  try {
    static_cast<VideoEndpoint*>(self)->handle(msg, path);
  } catch (...) {
    log::caught(log::Level::warning, "answering a video endpoint request");
    answerEmpty(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR);
  }
}

void VideoEndpoint::handle(SoupServerMessage* msg, const char* rawPath) {
  const std::string path = rawPath ? rawPath : "";
  // "/TOKEN/v/VID" exactly; anything else learns nothing, not even that the endpoint serves videos.
  const auto tokenEnd = path.find('/', 1);
  if (path.empty() || path[0] != '/' || tokenEnd == std::string::npos ||
      !sameSecret(path.substr(1, tokenEnd - 1), token_) || path.compare(tokenEnd, 3, "/v/") != 0 ||
      path.find('/', tokenEnd + 3) != std::string::npos) {
    // Never the path: it holds the endpoint's token.
    log::debug("video endpoint: refused a request for an address it does not serve");
    answerEmpty(msg, SOUP_STATUS_NOT_FOUND);
    return;
  }
  const char* method = soup_server_message_get_method(msg);
  const bool head = g_strcmp0(method, SOUP_METHOD_HEAD) == 0;
  if (!head && g_strcmp0(method, SOUP_METHOD_GET) != 0) {
    answerEmpty(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "GET, HEAD");
    return;
  }
  const std::string vid = videoIdFromPath(path);
  const auto file = vid.empty() ? std::nullopt : lookup_(vid);
  if (!file) {
    log::info("video endpoint: no kept video \"", vid, "\"");
    answerEmpty(msg, SOUP_STATUS_NOT_FOUND);
    return;
  }
  std::optional<std::string> range;
  if (const char* value = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Range"))
    range = value;

  auto transfer = std::make_shared<Transfer>();
  transfer->msg = GRef<SoupServerMessage>::retain(msg);
  transfer->allowOrigin = allowOrigin_;
  transfer->head = head;
  transfer->log = log_;
  transfer->blockDelay = blockDelay_;
  transfer->rangeText = range.value_or("-");
  g_signal_connect_data(msg, "wrote-chunk", G_CALLBACK(onWroteChunk), new TransferBox(transfer), freeBox,
                        GConnectFlags{});
  g_signal_connect_data(msg, "finished", G_CALLBACK(onFinished), new TransferBox(transfer), freeBox,
                        GConnectFlags{});
  soup_server_message_pause(msg);

  auto* keep = new TransferBox(transfer);
  mainLoop().runInBackground([keep, path = *file, range] {
    Opened opened = openVideo(path, range);
    mainLoop().post([keep, opened = std::move(opened)]() mutable {
      std::unique_ptr<TransferBox> owner(keep);
      try {
        (*owner)->start(std::move(opened));
      } catch (...) {
        // The message is left to the server, which ends it with the connection.
        log::caught(log::Level::warning, "starting a video answer");
      }
    });
  });
}

}  // namespace lw::gtk
