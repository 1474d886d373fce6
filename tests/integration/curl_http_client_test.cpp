// The libcurl client adapter against a real HTTPS server on loopback (a SoupServer in this process, on
// the same GLib main loop): bodies and headers as sent, a dropped keep-alive connection, transport
// failures, timeouts and certificate trust.
#include "gtk/curl_http_client.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "connect_proxy.h"
#include "gtk/glib_main_loop.h"
#include "support/self_signed_certificate.h"
#include "tests/support/temp_folder.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same seed gives the same bytes on each run, and each draw is cut down to its low byte. The
// result is shared so that a test can hand the buffer to a request and still compare against it,
// or count its holders, afterwards.
std::shared_ptr<const Bytes> randomBody(std::size_t size, unsigned seed) {
  auto bytes = std::make_shared<Bytes>(size);
  std::mt19937 random(seed);
  for (auto& b : *bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// A body whose bytes come a piece per main-loop turn, as a chunk being read from disk does; with `failAt`
// it cannot go past that many bytes.
class TrickleBody final : public RequestBody {
 public:
  TrickleBody(std::shared_ptr<const Bytes> bytes, std::size_t piece, std::optional<std::size_t> failAt = {})
      : bytes_(std::move(bytes)), piece_(piece), failAt_(failAt) {}
  ~TrickleBody() override {
    if (pending_) g_source_remove(pending_);
  }
  std::int64_t size() const override { return static_cast<std::int64_t>(bytes_->size()); }
  std::optional<std::span<const std::uint8_t>> ready() override {
    if (failAt_ && at_ >= *failAt_) return std::nullopt;
    if (at_ == released_ && released_ < bytes_->size() && !pending_) pending_ = g_idle_add(release, this);
    return std::span<const std::uint8_t>(*bytes_).subspan(at_, released_ - at_);
  }
  void advance(std::size_t count) override { at_ += count; }
  void rewind() override {
    at_ = 0;
    ++rewinds;
  }
  int rewinds = 0;
  int waits = 0;  // times the client found nothing ready and waited

 private:
  static gboolean release(gpointer data) {
    auto& body = *static_cast<TrickleBody*>(data);
    body.pending_ = 0;
    body.released_ = std::min(body.bytes_->size(), body.released_ + body.piece_);
    ++body.waits;
    if (body.whenReady) body.whenReady();
    return G_SOURCE_REMOVE;
  }
  std::shared_ptr<const Bytes> bytes_;
  std::size_t piece_;
  std::optional<std::size_t> failAt_;
  std::size_t at_ = 0;
  std::size_t released_ = 0;
  guint pending_ = 0;
};

// What the server saw of one request.
struct Seen {
  std::string method;
  // Without the query: a PUT to "/chunk?offset=0" is recorded, and looked up in faults, as
  // "/chunk".
  std::string path;
  std::string body;
  // Lookups are case-sensitive, and a header sent twice keeps its last value.
  std::map<std::string, std::string> headers;
  int remotePort = 0;  // tells connections apart
};

// How the server treats a request, by path.
enum class Fault { None, DropOnce, Reset, Close, Garbage, Stall, Oversized };

// The handler runs when the main context is iterated, so nothing happens here unless a test turns
// the loop, and the plain fields need no lock. A test sets faults before it sends and reads seen
// once its requests have ended.
class TestServer {
 public:
  explicit TestServer(const fs::path& stateDir) {
    // The certificate names localhost, the host url() puts into its addresses, so the name check
    // passes and a client's verdict rests on trust alone.
    const auto files = ensureSelfSignedCertificate(
        stateDir, {"Lapwarden test server", "localhost", "DNS:localhost,IP:127.0.0.1"});
    certificate = files.certificate;
    GError* error = nullptr;
    GTlsCertificate* tls =
        g_tls_certificate_new_from_files(files.certificate.c_str(), files.key.c_str(), &error);
    if (!tls) throw std::runtime_error(error->message);
    server_ = SOUP_SERVER(soup_server_new("tls-certificate", tls, nullptr));
    // The server's property holds its own reference, so the local one is given back here.
    g_object_unref(tls);
    // A null path makes this the handler for all paths. It keeps `this` as its data, so the object
    // must stay at its address for as long as the server can call back.
    soup_server_add_handler(server_, nullptr, onRequest, this, nullptr);
    // Port 0 lets the kernel pick a free port, which is read back from the server's URI below.
    // Test runs side by side therefore never compete for a fixed number.
    if (!soup_server_listen_local(
            server_, 0,
            static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS | SOUP_SERVER_LISTEN_IPV4_ONLY),
            &error))
      throw std::runtime_error(error->message);
    GSList* uris = soup_server_get_uris(server_);
    port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~TestServer() {
    // Disconnecting first ends the listening and the open connections; then the references taken
    // for stalled requests are dropped, and the server itself goes last.
    soup_server_disconnect(server_);
    for (auto* msg : stalled_) g_object_unref(msg);
    g_object_unref(server_);
  }
  // A copy would release server_ and the stalled messages a second time, and the handler would
  // still point at the first object.
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port) + path;
  }

  // The file a client must be given to trust this server.
  fs::path certificate;
  int port = 0;
  // A path with no entry is answered normally. Entries stay in force for later requests, except
  // DropOnce, which handle() turns into None on its first use.
  std::map<std::string, Fault> faults;
  // In the order the requests arrived whole, including those that then get no reply.
  std::vector<Seen> seen;

 private:
  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    static_cast<TestServer*>(data)->handle(msg, path);
  }

  // Records the request before it looks at the fault, so a test can also inspect a request whose
  // connection was dropped.
  void handle(SoupServerMessage* msg, const std::string& path) {
    Seen s;
    s.method = soup_server_message_get_method(msg);
    s.path = path;
    GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    // An empty body may come back as a null pointer, which assign must not be given even with
    // length 0.
    s.body.assign(data ? data : "", size);
    g_bytes_unref(body);
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) s.headers[name] = value;
    GSocketAddress* remote = soup_server_message_get_remote_address(msg);
    if (G_IS_INET_SOCKET_ADDRESS(remote))
      s.remotePort = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote));
    seen.push_back(s);

    Fault fault = faults.count(path) ? faults[path] : Fault::None;
    // This request is closed without a reply and the next one on the same path is answered: the
    // entry is reset before the local value becomes Close.
    if (fault == Fault::DropOnce) {
      faults[path] = Fault::None;
      fault = Fault::Close;
    }
    switch (fault) {
      case Fault::None: {
        // The reply states how many bytes arrived, so the client's side can check the length too:
        // an 8 MiB body gives {"received":8388608}.
        const std::string reply = "{\"received\":" + std::to_string(s.body.size()) + "}";
        soup_server_message_set_status(msg, path == "/missing" ? 404 : 200, nullptr);
        soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, reply.data(),
                                         reply.size());
        return;
      }
      case Fault::Oversized: {
        // One byte over the client's limit under a status of 200, so the size is the only thing
        // wrong with this reply.
        const std::string reply(gtk::CurlHttpClient::kMaxReplyBody + 1, 'x');
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, reply.data(), reply.size());
        return;
      }
      case Fault::Stall:
        // Pausing keeps the connection open and silent. The extra reference keeps the message
        // alive until the destructor, long after the client has given up.
        g_object_ref(msg);
        stalled_.push_back(msg);
        soup_server_message_pause(msg);
        return;
      case Fault::Reset:
      case Fault::Close:
      case Fault::Garbage:
      // Never arrives here, since it was turned into Close above; it is listed so that the switch
      // names each value.
      case Fault::DropOnce:
        break;
    }
    // Leave libsoup out of it: the connection is ours now, and it ends without an HTTP reply.
    GSocket* socket = soup_server_message_get_socket(msg);
    // The message only lends its socket, and the connection is about to be taken away from it, so
    // a reference of our own is needed for the calls below.
    g_object_ref(socket);
    GIOStream* stream = soup_server_message_steal_connection(msg);
    if (fault == Fault::Garbage) {
      // Written through the stream rather than the bare socket, so the client decrypts it properly
      // and stumbles over the text, not over TLS. The length leaves out the terminating zero.
      const char text[] = "SPEAKING NO HTTP TODAY\r\n\r\n";
      g_output_stream_write_all(g_io_stream_get_output_stream(stream), text, sizeof text - 1, nullptr,
                                nullptr, nullptr);
      g_io_stream_close(stream, nullptr, nullptr);
    } else {
      if (fault == Fault::Reset) {
        // Linger switched on with a time of zero makes the close send a reset instead of the
        // normal end of a connection. Without it, Reset would look just like Close.
        const struct linger abort = {1, 0};
        ::setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      // Closes the socket beneath the TLS layer, so the client gets no TLS goodbye either.
      g_socket_close(socket, nullptr);
    }
    g_object_unref(stream);
    g_object_unref(socket);
  }

  SoupServer* server_ = nullptr;
  std::vector<SoupServerMessage*> stalled_;
};

// A port nothing listens on.
int closedPort() {
  // Binding to port 0 makes the kernel choose a port, getsockname tells which, and closing gives
  // it up. The socket never listened, so a connection to that port is refused. The number is
  // turned from network to host order for use in a URL.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class CurlHttpClientTest : public ::testing::Test {
 protected:
  CurlHttpClientTest() : dir(lw::testing::makeTempFolder("lw-http-client")), server(dir / "service") {}
  ~CurlHttpClientTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Sends every request at once and runs the main loop until each has been answered exactly once.
  std::vector<std::optional<HttpResponse>> sendAll(HttpClient& client,
                                                   const std::vector<HttpRequest>& requests,
                                                   std::chrono::seconds limit = 30s) {
    // Sized once and never grown, because the coroutines keep references to single elements of
    // both vectors.
    std::vector<std::optional<HttpResponse>> out(requests.size());
    std::vector<int> resumed(requests.size(), 0);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // The lambda captures nothing and takes what it needs as parameters: those live in the
      // coroutine's frame, while captures would vanish with the lambda object at the end of this
      // statement.
      spawn([](HttpClient& c, HttpRequest r, std::optional<HttpResponse>& o, int& n) -> Task<void> {
        auto sent = c.send(std::move(r));
        o = co_await sent;
        ++n;
      }(client, requests[i], out[i], resumed[i]));
    }
    // When the limit passes, the loop just stops, and the count check below reports the unanswered
    // request as resumed 0 times.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto allDone = [&] {
      for (int n : resumed)
        if (n == 0) return false;
      return true;
    };
    // A tick keeps the blocking iteration coming back to check the deadline.
    const guint tick = g_timeout_add(
        50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!allDone() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    // A few more turns: a second resumption would show here.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    for (std::size_t i = 0; i < requests.size(); ++i)
      EXPECT_EQ(resumed[i], 1) << "request " << i << " (" << requests[i].url << ") resumed " << resumed[i]
                               << " times";
    return out;
  }

  // An empty result means that the client reported no response or that the limit ran out; the
  // second case has already failed the test inside sendAll.
  std::optional<HttpResponse> sendOne(HttpClient& client, HttpRequest request,
                                      std::chrono::seconds limit = 30s) {
    return sendAll(client, {std::move(request)}, limit).at(0);
  }

  HttpRequest put(const std::string& path, std::shared_ptr<RequestBody> body) {
    HttpRequest r;
    r.method = "PUT";
    r.url = server.url(path);
    r.headers = {{"X-Upload-Token", "tok-1"}, {"Content-Type", "application/octet-stream"}};
    r.body = std::move(body);
    return r;
  }
  HttpRequest put(const std::string& path, const std::shared_ptr<const Bytes>& bytes) {
    return put(path, bodyOf(*bytes));
  }

  HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.method = "GET";
    r.url = server.url(path);
    r.headers = {{"X-Upload-Token", "tok-1"}};
    return r;
  }

  // Declared first, so it is there before the server starts and is destroyed after the server has
  // gone.
  gtk::GlibMainLoop loop;
  fs::path dir;
  TestServer server;
};

TEST_F(CurlHttpClientTest, SendsMethodsHeadersAndWholeBodiesAndReturnsStatusAndBody) {
  gtk::CurlHttpClient client(server.certificate.string());
  const auto chunk = randomBody(8 * 1024 * 1024, 7);
  // A POST with no body set, which must still go out with a Content-Length of 0.
  HttpRequest complete;
  complete.method = "POST";
  complete.url = server.url("/api/video-upload/tok-1/complete");
  complete.headers = {{"X-Upload-Token", "tok-1"}};
  const auto replies =
      sendAll(client, {get("/api/video-upload/tok-1"), put("/api/video-upload/tok-1/chunk?offset=0", chunk),
                       complete, get("/missing")});

  ASSERT_TRUE(replies[0] && replies[1] && replies[2] && replies[3]);
  EXPECT_EQ(replies[0]->status, 200);
  EXPECT_EQ(replies[0]->body, "{\"received\":0}");
  EXPECT_EQ(replies[1]->status, 200);
  EXPECT_EQ(replies[1]->body, "{\"received\":8388608}");
  EXPECT_EQ(replies[2]->status, 200);
  EXPECT_EQ(replies[3]->status, 404) << "an HTTP error status is still an answer";

  ASSERT_EQ(server.seen.size(), 4u);
  // Requests sent together may arrive in any order, so they are found by method and not by index.
  // Of the two GETs only the first is kept, but the lookups below ask for PUT and POST, each sent
  // once.
  std::map<std::string, Seen> byMethod;
  for (const auto& s : server.seen) byMethod.emplace(s.method, s);
  EXPECT_EQ(byMethod["PUT"].body, std::string(chunk->begin(), chunk->end()));
  EXPECT_EQ(byMethod["PUT"].headers["Content-Type"], "application/octet-stream");
  // 8 * 1024 * 1024 bytes, announced up front rather than sent in chunked encoding.
  EXPECT_EQ(byMethod["PUT"].headers["Content-Length"], "8388608");
  EXPECT_EQ(byMethod["POST"].body, "");
  EXPECT_EQ(byMethod["POST"].headers["Content-Length"], "0");
  // Uses at() because s is const; a missing header throws and fails the test.
  for (const auto& s : server.seen) EXPECT_EQ(s.headers.at("X-Upload-Token"), "tok-1") << s.method;
}

TEST_F(CurlHttpClientTest, PutOnADroppedKeepAliveConnectionIsSentAgainWithItsWholeBody) {
  gtk::CurlHttpClient client(server.certificate.string());
  // A first request leaves a connection idle in the pool; the PUT reuses it, and the server drops it
  // after reading the request, before any byte of a reply.
  ASSERT_TRUE(sendOne(client, get("/status")));
  const auto chunk = randomBody(2 * 1024 * 1024, 11);
  server.faults["/chunk"] = Fault::DropOnce;
  const auto reply = sendOne(client, put("/chunk", chunk));

  ASSERT_TRUE(reply) << "the client sends a PUT again when its reused connection closes before a reply";
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"received\":2097152}");
  // The GET, the PUT that was dropped and its repeat, in that order: entries 0 and 1 share a
  // remote port, entry 2 has another.
  ASSERT_EQ(server.seen.size(), 3u);
  EXPECT_EQ(server.seen[1].remotePort, server.seen[0].remotePort) << "the dropped PUT reused the connection";
  EXPECT_NE(server.seen[2].remotePort, server.seen[1].remotePort) << "the second try came on a new one";
  EXPECT_EQ(server.seen[2].body.size(), chunk->size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 2 MiB each.
  EXPECT_TRUE(server.seen[2].body == std::string(chunk->begin(), chunk->end()))
      << "the PUT sent again must carry its whole body";
}

TEST_F(CurlHttpClientTest, TransportFailuresAreNoResponse) {
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"connection reset", Fault::Reset},
      {"closed without a reply", Fault::Close},
      {"a reply that is not HTTP", Fault::Garbage},
      {"a reply body far too long for the service", Fault::Oversized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A client of its own per case: a fresh connection, which the client never retries.
    gtk::CurlHttpClient client(server.certificate.string());
    // The path comes from the enum's number, so Reset is "/fault/2" and Oversized "/fault/6". Both
    // requests of a case hit the same fault, since these entries are not used up.
    const std::string path = std::string("/fault/") + std::to_string(static_cast<int>(c.fault));
    server.faults[path] = c.fault;
    EXPECT_FALSE(sendOne(client, put(path, randomBody(3 * 1024 * 1024, 3))));
    EXPECT_FALSE(sendOne(client, get(path)));
  }

  SCOPED_TRACE("connection refused");
  gtk::CurlHttpClient client(server.certificate.string());
  HttpRequest refused = get("/status");
  // Only the port differs from a request that would succeed.
  refused.url = "https://localhost:" + std::to_string(closedPort()) + "/status";
  EXPECT_FALSE(sendOne(client, refused));
}

TEST_F(CurlHttpClientTest, ARequestSilentForItsTimeoutIsNoResponse) {
  gtk::CurlHttpClient client(server.certificate.string());
  server.faults["/stall"] = Fault::Stall;
  HttpRequest stalled = put("/stall", randomBody(1024 * 1024, 5));
  stalled.timeout = 1s;
  HttpRequest answered = get("/status");
  // The same short timeout as the stalled request, so it is the server's silence and not the
  // setting that separates the two.
  answered.timeout = 1s;
  const auto started = std::chrono::steady_clock::now();
  const auto replies = sendAll(client, {stalled, answered});
  EXPECT_FALSE(replies[0]);
  ASSERT_TRUE(replies[1]) << "a stalled request leaves the others alone";
  EXPECT_EQ(replies[1]->status, 200);
  // Bounds, not a measurement: it neither gave up at once nor waited for the session's own limit.
  const auto took = std::chrono::steady_clock::now() - started;
  // sendAll returns when the slower request has ended, so this is the time the stalled one took.
  // 900 ms leaves some room below the 1 s timeout, and 20 s stays under sendAll's own limit of 30
  // s.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 20s);
}

TEST_F(CurlHttpClientTest, ABodyThatArrivesWhileItIsSentGoesOutWholeAndWholeAgainAfterADrop) {
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "the reused connection is dropped before a reply" : "one connection");
    server.seen.clear();
    server.faults.clear();
    gtk::CurlHttpClient client(server.certificate.string());
    ASSERT_TRUE(sendOne(client, get("/status")));  // leaves a connection to reuse
    if (dropped) server.faults["/chunk"] = Fault::DropOnce;
    const auto bytes = randomBody(3 * 1024 * 1024 + 17, 21);
    const auto body = std::make_shared<TrickleBody>(bytes, 256 * 1024);
    const auto reply = sendOne(client, put("/chunk", body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{\"received\":" + std::to_string(bytes->size()) + "}");
    EXPECT_GT(body->waits, 1) << "the client waited for the body, more than once";
    EXPECT_EQ(body->rewinds, dropped ? 1 : 0);
    ASSERT_EQ(server.seen.size(), dropped ? 3u : 2u);
    EXPECT_TRUE(server.seen.back().body == std::string(bytes->begin(), bytes->end()))
        << "the server got the whole body, in order";
  }
}

TEST_F(CurlHttpClientTest, ABodyThatCannotBeCompletedGivesItsRequestUpAndIsNeverSentAgain) {
  gtk::CurlHttpClient client(server.certificate.string());
  // On a reused connection, where a request that fails before any reply would otherwise go again.
  ASSERT_TRUE(sendOne(client, get("/status")));
  const auto bytes = randomBody(2 * 1024 * 1024, 23);
  const auto body = std::make_shared<TrickleBody>(bytes, 256 * 1024, 1024 * 1024);
  EXPECT_FALSE(sendOne(client, put("/chunk", body)));
  EXPECT_EQ(body->rewinds, 0);
  ASSERT_EQ(server.seen.size(), 1u) << "the server never got a whole request";
  // The client is fine afterwards.
  const auto after = sendOne(client, put("/chunk", randomBody(1000, 3)));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(CurlHttpClientTest, ABodyIsLetGoOfOnceItsRequestEnds) {
  // The upload learns how its chunk's body fared, and lets go of it, as soon as it hears of the reply:
  // the holders of the body are counted when the awaiting coroutine resumes.
  gtk::CurlHttpClient client(server.certificate.string());
  server.faults["/cut"] = Fault::Reset;
  for (const std::string path : {"/chunk", "/cut"}) {
    SCOPED_TRACE(path);
    const auto body = bodyOf(*randomBody(2 * 1024 * 1024, 13));
    long holders = -1;
    bool answered = false;
    bool done = false;
    spawn([](gtk::CurlHttpClient& c, HttpRequest r, std::shared_ptr<RequestBody> b, long& n, bool& a,
             bool& d) -> Task<void> {
      auto sent = c.send(std::move(r));
      const auto reply = co_await sent;
      n = b.use_count();
      a = reply.has_value();
      d = true;
    }(client, put(path, body), body, holders, answered, done));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const guint tick = g_timeout_add(
        50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    ASSERT_TRUE(done);
    EXPECT_EQ(answered, path == "/chunk");
    EXPECT_EQ(holders, 2) << "the test's two references, and the client's none";
  }
}

TEST_F(CurlHttpClientTest, OnlyTheTrustedCertificateIsAccepted) {
  // Another server with a certificate of its own, for the same names: only trust tells them apart.
  TestServer impostor(dir / "impostor");
  {
    gtk::CurlHttpClient pinned(server.certificate.string());
    HttpRequest r = get("/status");
    r.url = impostor.url("/status");
    EXPECT_FALSE(sendOne(pinned, r)) << "a certificate other than the trusted one";
    // The handshake fails before a request is sent, so the upload token never reaches the other
    // server.
    EXPECT_TRUE(impostor.seen.empty());
  }
  {
    // Built without a certificate file, so the system's trust store decides.
    gtk::CurlHttpClient system;
    EXPECT_FALSE(sendOne(system, get("/status")))
        << "the system's trust store knows no self-signed certificate";
  }
  gtk::CurlHttpClient pinned(server.certificate.string());
  const auto reply = sendOne(pinned, get("/status"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // A certificate file that cannot be loaded is reported when the client is built, not as a failed
  // request later on.
  EXPECT_THROW(gtk::CurlHttpClient((dir / "no-such.pem").string()), std::runtime_error);
}

// A proxy the test owns, answering for every URL with the resolver's list.
class CurlHttpClientProxyTest : public CurlHttpClientTest {
 protected:
  CurlHttpClientProxyTest() : resolver(lw::testing::listedProxyResolver(listed)) {}
  ~CurlHttpClientProxyTest() override { g_object_unref(resolver); }

  static bool among(int port, const std::vector<int>& ports) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
  }

  lw::testing::ListedAnswers listed;
  GProxyResolver* resolver;
};

TEST_F(CurlHttpClientProxyTest, EveryKindOfRequestGoesThroughTheProxyTheDesktopNames) {
  // The URLs name a port nothing listens on and the proxy forwards to the server: only a request that
  // went through the proxy is answered.
  const int nowhere = closedPort();
  lw::testing::ConnectProxy proxy(lw::testing::ConnectProxy::Answer::tunnel, server.port);
  // The first answer libcurl cannot use is passed over.
  listed.answers = {"ftp://127.0.0.1:1", proxy.url(), "direct://"};
  // libcurl's own reading of the environment changes nothing.
  ::setenv("no_proxy", "*", 1);
  gtk::CurlHttpClient client(server.certificate.string(), resolver);
  auto elsewhere = [&](HttpRequest r) {
    r.url.replace(r.url.find(std::to_string(server.port)), std::to_string(server.port).size(),
                  std::to_string(nowhere));
    return r;
  };
  HttpRequest complete = get("/api/video-upload/tok-1/complete");
  complete.method = "POST";
  const auto replies = sendAll(
      client, {elsewhere(get("/api/video-upload/tok-1")),
               elsewhere(put("/api/video-upload/tok-1/chunk?offset=0", randomBody(8 * 1024 * 1024, 31))),
               elsewhere(complete)});
  ::unsetenv("no_proxy");
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply) << "a status query, a chunk and a complete are all answered through the proxy";
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(listed.lookups, 3) << "the proxy is looked up for each request";
  ASSERT_EQ(server.seen.size(), 3u);
  const auto upstream = proxy.upstreamPorts();
  for (const auto& s : server.seen) EXPECT_TRUE(among(s.remotePort, upstream)) << s.method << " came direct";
  for (const auto& target : proxy.targets()) EXPECT_EQ(target, "localhost:" + std::to_string(nowhere));
  EXPECT_EQ(server.seen[0].body.size() + server.seen[1].body.size() + server.seen[2].body.size(),
            8u * 1024 * 1024);
}

TEST_F(CurlHttpClientProxyTest, ADirectAnswerGoesDirectAndNeverOnAConnectionThroughTheProxy) {
  lw::testing::ConnectProxy proxy;
  // libcurl would take this variable when the client set nothing.
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  gtk::CurlHttpClient client(server.certificate.string(), resolver);
  struct Step {
    bool proxied;
  };
  // The same URL each time: a connection kept alive through the proxy must not carry a direct request,
  // nor a direct one a proxied request.
  for (const Step step : {Step{true}, Step{false}, Step{true}, Step{false}}) {
    SCOPED_TRACE(step.proxied ? "through the proxy" : "direct");
    listed.answers = {step.proxied ? proxy.url() : "direct://"};
    const int tunnelsBefore = proxy.tunnels();
    const auto reply = sendOne(client, get("/status"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const bool viaProxy = among(server.seen.back().remotePort, proxy.upstreamPorts());
    EXPECT_EQ(viaProxy, step.proxied);
    if (!step.proxied) {
      EXPECT_EQ(proxy.tunnels(), tunnelsBefore) << "the proxy heard of a direct request";
    }
  }
  ::unsetenv("https_proxy");
}

TEST_F(CurlHttpClientProxyTest, AProxyThatTurnsTheTunnelDownOrCannotBeHadIsNoResponse) {
  using Answer = lw::testing::ConnectProxy::Answer;
  lw::testing::ConnectProxy needsAuthentication(Answer::authenticationRequired);
  lw::testing::ConnectProxy badGateway(Answer::badGateway);
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool lookupFails;
  };
  const Case cases[] = {
      {"407 to the CONNECT", {needsAuthentication.url()}, false},
      {"502 to the CONNECT", {badGateway.url()}, false},
      {"a proxy that refuses the connection", {"http://127.0.0.1:" + std::to_string(closedPort())}, false},
      {"only proxies libcurl cannot use", {"ftp://127.0.0.1:21", "nonsense"}, false},
      {"the lookup fails", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listed.answers = c.answers;
    listed.fails = c.lookupFails;
    gtk::CurlHttpClient client(server.certificate.string(), resolver);
    EXPECT_FALSE(sendOne(client, get("/status")));
    EXPECT_FALSE(sendOne(client, put("/chunk", randomBody(1024 * 1024, 9))));
  }
  EXPECT_TRUE(server.seen.empty()) << "nothing went direct instead";
  EXPECT_EQ(needsAuthentication.targets().size(), 2u);
  EXPECT_EQ(badGateway.targets().size(), 2u);
}

TEST(CurlProxyFor, GiosAnswersAsLibcurlTakesThem) {
  // GIO's socks5 has the proxy resolve the name: libcurl's socks5h, not its socks5.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"direct://", ""},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"HTTP://user:secret@proxy.example:3128", "http://user:secret@proxy.example:3128"},
      {"socks5://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"socks://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"socks4a://127.0.0.1:1080", "socks4a://127.0.0.1:1080"},
      {"socks4://127.0.0.1:1080", "socks4://127.0.0.1:1080"},
      {"ftp://proxy.example:21", std::nullopt},
      {"http://", std::nullopt},
      {"proxy.example:3128", std::nullopt},
  };
  for (const auto& [gio, curl] : cases) EXPECT_EQ(gtk::curlProxyFor(gio), curl) << gio;
}

}  // namespace
}  // namespace lw
