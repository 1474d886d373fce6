/*
 * Streams kept video files over HTTPS from a libsoup server on loopback. onRequest passes each
 * request to handle, which checks address and method, finds the file and pauses the message while
 * a worker opens it; Transfer::start then sets status and headers on the main loop. After that a
 * worker read and append take turns, one block at a time, and wrote-chunk signals ask readMore for
 * the next. Each transfer copies the settings it needs, so it does not use the endpoint once it
 * has begun.
 */
#include "video_endpoint.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "kept/video_range.h"
#include "support/log.h"
#include "support/main_loop.h"
#include "support/self_signed_certificate.h"

namespace lw::gtk {

namespace {

// Blocks read from the file, and how many may wait to be written per answer: memory stays bounded
// whatever the range asks for.
constexpr std::int64_t kBlock = 1 << 20;
// With 1 MiB blocks, at most 2 MiB wait per answer: at two readMore stops, and each written block
// lets it go on.
constexpr std::int64_t kBlocksAhead = 2;

std::string randomToken() {
  unsigned char bytes[16];  // 128 bits
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so it is called
  // until all 16 are there.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("video endpoint: no random numbers");
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: byte 0xA7 adds "a7", and 16 bytes make 32 digits.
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

// Gives GLib the string's memory without copying it. The string sits on the heap so that its data
// stays put until the last reference to the bytes goes and the lambda deletes it. The caller owns
// the returned reference.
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

// An open that fails gives no reason, so stat chooses the answer: a regular file with bytes in it
// is answered 416 with its size, while a missing, empty or non-regular one keeps the default 404.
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
  // Allows one read at a time, so blocks are appended in file order and nextRead is settled before
  // the next read.
  bool reading = false;
  bool done = false;

  void start(Opened opened);
  void readMore();
  void append(std::string block);
  void finished();
};

void Transfer::start(Opened opened) {
  // The client may have gone while the file was being opened; finished has then moved msg away.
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
  // Content-Length is skipped here because the libsoup call below sets it and also selects the
  // body's encoding.
  for (const auto& [name, value] : stream->headers())
    if (name != "Content-Length") soup_message_headers_replace(headers, name.c_str(), value.c_str());
  soup_message_headers_set_content_length(headers, static_cast<goffset>(stream->plan().length));
  if (log)
    g_printerr("lapwarden: video %d range=%s %s\n", stream->status(), rangeText.c_str(),
               soup_message_headers_get_one(headers, "Content-Range"));
  SoupMessageBody* body = soup_server_message_get_response_body(m);
  // Written blocks are dropped at once instead of being kept for the whole answer.
  soup_message_body_set_accumulate(body, FALSE);
  // A HEAD answer announces the length a GET would have, but no block is read for it.
  if (head) {
    soup_message_body_complete(body);
    soup_server_message_unpause(m);
    return;
  }
  readMore();
}

// Called after the start, after each appended block and after each written one; a call that comes
// too early or too late returns at the first line.
void Transfer::readMore() {
  if (done || reading || !stream || nextRead >= stream->plan().length || waiting >= kBlocksAhead) return;
  // Set before any delay, so a wrote-chunk signal during it cannot start a second read of the same
  // block.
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
    // Counts as the end of the plan, so the body is completed below and readMore asks for nothing
    // more.
    nextRead = stream->plan().length;
  } else {
    // Moves by the bytes received, not by kBlock. With full reads, a plan of 2500000 bytes is read
    // at 0, 1048576 and 2097152, leaving 402848 for the last block.
    nextRead += static_cast<std::int64_t>(block.size());
    ++waiting;
    GBytes* bytes = takeBytes(std::move(block));
    soup_message_body_append_bytes(body, bytes);
    g_bytes_unref(bytes);
  }
  if (nextRead >= stream->plan().length) soup_message_body_complete(body);
  // libsoup stops writing when it runs out of chunks, so each new block has to wake it.
  soup_server_message_unpause(msg.get());
  readMore();
}

void Transfer::finished() {
  // Set first, so a block still being read finds the transfer closed when it arrives and leaves
  // the emptied msg alone.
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

// Runs when a handler's closure is destroyed. The message's handlers own the transfer and the
// transfer owns the message; finished breaks that ring by giving msg up.
void freeBox(gpointer data, GClosure*) { delete static_cast<TransferBox*>(data); }

CertificateSubject endpointSubject() { return {"Lapwarden", "127.0.0.1", "IP:127.0.0.1"}; }

GRef<GTlsCertificate> loadCertificate(const CertificateFiles& files) {
  return GRef<GTlsCertificate>::adopt(
      g_tls_certificate_new_from_files(files.certificate.c_str(), files.key.c_str(), nullptr));
}

}  // namespace

void prepareVideoEndpointCertificate(const std::string& certificateFolder) {
  try {
    ensureSelfSignedCertificate(certificateFolder, endpointSubject());
  } catch (...) {
    // The endpoint tries again and says why it cannot.
    log::caught(log::Level::info, "making the video endpoint's certificate");
  }
}

VideoEndpoint::VideoEndpoint(VideoLookup lookup, const std::string& certificateFolder,
                             std::string allowOrigin)
    : lookup_(std::move(lookup)),
      allowOrigin_(std::move(allowOrigin)),
      token_(randomToken()),
      log_(g_strcmp0(g_getenv("LW_VIDEO_LOG"), "1") == 0) {
  // Text without a leading number parses as 0, which means no delay.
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

  server_ =
      GRef<SoupServer>::adopt(SOUP_SERVER(soup_server_new("tls-certificate", certificate_.get(), nullptr)));
  // The null path makes this the handler for every path. It holds a bare `this`, so the destructor
  // has to remove it.
  soup_server_add_handler(server_.get(), nullptr, onRequest, this, nullptr);
  g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system pick a free one, which is read back from the server's URIs below.
  g_autoptr(GSocketAddress) address = g_inet_socket_address_new(loopback, 0);
  g_autoptr(GError) error = nullptr;
  if (!soup_server_listen(server_.get(), address, SOUP_SERVER_LISTEN_HTTPS, &error))
    throw std::runtime_error(std::string("video endpoint: cannot listen: ") + error->message);
  GSList* uris = soup_server_get_uris(server_.get());
  if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  if (port_ <= 0) throw std::runtime_error("video endpoint: no port");
}

// The handler goes first, so no new request can reach an object being destroyed.
VideoEndpoint::~VideoEndpoint() {
  if (server_) {
    soup_server_remove_handler(server_.get(), nullptr);
    soup_server_disconnect(server_.get());
  }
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
  // For "/abc/v/42" tokenEnd is 4: "abc" is compared with the token, "/v/" must start at 4, and no
  // slash may follow from 7 on. The npos test has to come before the calls that use tokenEnd as an
  // index.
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
  // Each handler gets a box of its own, since freeBox deletes one per closure.
  g_signal_connect_data(msg, "wrote-chunk", G_CALLBACK(onWroteChunk), new TransferBox(transfer), freeBox,
                        GConnectFlags{});
  g_signal_connect_data(msg, "finished", G_CALLBACK(onFinished), new TransferBox(transfer), freeBox,
                        GConnectFlags{});
  // Without the pause libsoup would send the answer as soon as the handler returns. start resumes
  // it for errors and HEAD, append for the rest.
  soup_server_message_pause(msg);

  auto* keep = new TransferBox(transfer);
  // The worker gets copies of the path and the range and never touches the message, which belongs
  // to the main loop.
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
