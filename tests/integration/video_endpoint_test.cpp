// The loopback video endpoint over real HTTPS, with libsoup as the client trusting only its certificate.
#include "gtk/video_endpoint.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtk/glib_main_loop.h"
#include "tests/support/temp_folder.h"

namespace lw::gtk {
namespace {

namespace fs = std::filesystem;

// Asks a real VideoEndpoint for files over HTTPS and checks the bytes, the headers, the refusals
// and the certificate files it leaves on disk. A test calls start() to make the endpoint and a
// client session that trusts its certificate, puts files in with keep(), and reads answers with
// fetch(), which runs the main context until the reply is in. The `kept` map links the two sides:
// the endpoint's lookup reads it on request, so files may be added after start(). Restarting means
// resetting the endpoint and calling start() again over the same folder.
constexpr std::int64_t kMiB = 1048576;

std::string sha256(const std::string& bytes) {
  g_autofree char* hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  // The return value copies the text before g_autofree releases it.
  return hex;
}

// Runs the main loop until `done` or a generous deadline: waiting, never timing.
bool turnUntil(const std::function<bool()>& done, int seconds = 60) {
  const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() >= deadline) return false;
    // Wakes at least every 100 ms, so a condition that no source announces is seen too.
    bool fired = false;
    const guint tick = g_timeout_add(
        100,
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &fired);
    g_main_context_iteration(nullptr, TRUE);
    if (!fired) g_source_remove(tick);
  }
  return true;
}

// Work on another thread while the main loop (and with it the endpoint) keeps turning.
template <typename F>
auto offLoop(F work) {
  auto future = std::async(std::launch::async, std::move(work));
  EXPECT_TRUE(turnUntil([&] {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "the work did not end";
  return future.get();
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Another local process holding idle TCP connections to a port: it connects `count` times, says so,
// and keeps them open, sending nothing, until it is let go.
class Flood {
 public:
  Flood(int port, int count) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only system calls from here on: the parent has threads.
      ::close(ready[0]);
      ::close(hold[1]);
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      char opened = 0;
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
      }
      opened = 1;
      if (::write(ready[1], &opened, 1) != 1) ::_exit(3);
      char ignored;
      while (::read(hold[0], &ignored, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    ready_ = ready[0];
    hold_ = hold[1];
  }
  ~Flood() { stop(); }

  // True once every connection is made (the endpoint has to keep accepting for that).
  bool waitConnected() {
    bool said = false;
    const guint watch = g_unix_fd_add(
        ready_, G_IO_IN,
        [](gint, GIOCondition, gpointer data) {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &said);
    const bool ok = turnUntil([&] { return said; });
    if (!said) g_source_remove(watch);
    char byte = 0;
    return ok && ::read(ready_, &byte, 1) == 1 && byte == 1;
  }

  // Closes every connection: the process ends, even in the middle of a connect.
  void stop() {
    if (pid_ <= 0) return;
    ::close(hold_);
    ::close(ready_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int hold_ = -1;
};

// Runs a trivial job on GIO's shared worker threads (what the rest of the UI process's GIO work uses)
// and waits for it.
bool gioWorkerRuns() {
  bool ran = false;
  GTask* task = g_task_new(
      nullptr, nullptr, [](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; },
      &ran);
  g_task_run_in_thread(task,
                       [](GTask* t, gpointer, gpointer, GCancellable*) { g_task_return_boolean(t, TRUE); });
  g_object_unref(task);
  return turnUntil([&] { return ran; });
}

// A blocking client for one connection, used off the main loop: plain TCP, or TLS trusting one
// certificate. Its operations wait at most a generous minute.
class RawClient {
 public:
  RawClient(int port, const std::string& trustFile, bool tls) {
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_socket_client_set_timeout(client, 60);
    g_autoptr(GError) error = nullptr;
    tcp_ = g_socket_client_connect_to_host(client, "127.0.0.1", static_cast<guint16>(port), nullptr, &error);
    if (!tcp_) throw std::runtime_error(std::string("connect: ") + error->message);
    stream_ = G_IO_STREAM(g_object_ref(tcp_));
    if (!tls) return;
    g_autoptr(GSocketConnectable) identity = g_network_address_new("127.0.0.1", static_cast<guint16>(port));
    g_autoptr(GTlsDatabase) trust = g_tls_file_database_new(trustFile.c_str(), &error);
    if (!trust) throw std::runtime_error(error->message);
    GIOStream* secure = g_tls_client_connection_new(G_IO_STREAM(tcp_), identity, &error);
    if (!secure) throw std::runtime_error(error->message);
    g_tls_connection_set_database(G_TLS_CONNECTION(secure), trust);
    g_object_unref(stream_);
    stream_ = secure;
    if (!g_tls_connection_handshake(G_TLS_CONNECTION(secure), nullptr, &error))
      throw std::runtime_error(std::string("handshake: ") + error->message);
  }
  ~RawClient() {
    g_io_stream_close(stream_, nullptr, nullptr);
    g_object_unref(stream_);
    g_object_unref(tcp_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const std::string& bytes) {
    g_autoptr(GError) error = nullptr;
    if (!g_output_stream_write_all(g_io_stream_get_output_stream(stream_), bytes.data(), bytes.size(),
                                   nullptr, nullptr, &error))
      throw std::runtime_error(std::string("write: ") + error->message);
  }
  // Up to `max` bytes; "" when the other side has closed (or reset) the connection.
  std::string read(std::size_t max = 65536) {
    std::string bytes(max, '\0');
    g_autoptr(GError) error = nullptr;
    const gssize n =
        g_input_stream_read(g_io_stream_get_input_stream(stream_), bytes.data(), max, nullptr, &error);
    if (n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) throw std::runtime_error("no end");
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  }
  // One answer's head, and its body when `body` is set (by its Content-Length).
  std::pair<std::string, std::string> answer(bool body = true) {
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      const std::string more = read();
      if (more.empty()) throw std::runtime_error("closed before the answer's head");
      pending_ += more;
    }
    const auto headEnd = pending_.find("\r\n\r\n") + 4;
    std::string head = pending_.substr(0, headEnd);
    pending_.erase(0, headEnd);
    if (!body) return {head, {}};
    const auto at = head.find("Content-Length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
    while (pending_.size() < length) {
      const std::string more = read();
      if (more.empty()) throw std::runtime_error("closed in the middle of the body");
      pending_ += more;
    }
    std::string content = pending_.substr(0, length);
    pending_.erase(0, length);
    return {head, content};
  }
  // Reads until the other side closes; the bytes read.
  std::string untilClosed() {
    std::string all = std::exchange(pending_, {});
    for (std::string more = read(); !more.empty(); more = read()) all += more;
    return all;
  }

 private:
  GSocketConnection* tcp_ = nullptr;
  GIOStream* stream_ = nullptr;
  std::string pending_;
};

// What fetch() brought back. When no HTTP answer arrived, `error` holds the reason and `status`
// stays 0. Header names are looked up in the exact case received, and a missing one reads as an
// empty string.
struct Answer {
  guint status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string error;
};

class VideoEndpointTest : public ::testing::Test {
 protected:
  VideoEndpointTest() {
    dir = lw::testing::makeTempFolder("lw-video-endpoint");
    fs::create_directories(dir / "videos");
  }
  ~VideoEndpointTest() override {
    endpoint.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  void start(VideoEndpointLimits limits = {}) {
    endpoint = std::make_unique<VideoEndpoint>(
        [this](const std::string& vid) -> std::optional<std::string> {
          const auto it = kept.find(vid);
          if (it == kept.end() || !fs::exists(it->second)) return std::nullopt;
          return it->second;
        },
        (dir / "endpoint").string(), "https://localhost:4443", limits);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsDatabase) trust = g_tls_file_database_new(endpoint->certificateFile().c_str(), &error);
    ASSERT_TRUE(trust) << error->message;
    session = soup_session_new();
    soup_session_set_tls_database(session, trust);
  }
  void TearDown() override {
    if (session) g_object_unref(session);
  }

  // A kept file whose bytes depend on their position, so a misplaced byte shows.
  std::string keep(const std::string& vid, const std::string& name, std::int64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // 31 * i alone repeats every 256 bytes; the i / 4099 term breaks that. Bytes 0 and 8192 would
    // both be 0 without it, and with it the second is 1, so a block served from the wrong offset
    // shows.
    for (std::int64_t i = 0; i < size; ++i)
      bytes[static_cast<std::size_t>(i)] = static_cast<char>((i * 31 + i / 4099) & 0xff);
    const auto path = dir / "videos" / name;
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is listed.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    kept[vid] = path.string();
    return bytes;
  }

  Answer fetch(const std::string& url, const std::optional<std::string>& range = std::nullopt,
               const char* method = "GET") {
    g_autoptr(SoupMessage) msg = soup_message_new(method, url.c_str());
    EXPECT_TRUE(msg) << url;
    Answer answer;
    if (!msg) return answer;
    if (range) soup_message_headers_replace(soup_message_get_request_headers(msg), "Range", range->c_str());
    struct Wait {
      GBytes* bytes = nullptr;
      GError* error = nullptr;
      bool done = false;
    } wait;
    g_autoptr(GCancellable) cancel = g_cancellable_new();
    soup_session_send_and_read_async(
        session, msg, G_PRIORITY_DEFAULT, cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          w->bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &w->error);
          w->done = true;
        },
        &wait);
    turnUntil([&] { return wait.done; }, 30);
    EXPECT_TRUE(wait.done) << "no answer in time from " << url;
    if (!wait.done) {
      g_cancellable_cancel(cancel);
      while (!wait.done) g_main_context_iteration(nullptr, TRUE);
    }
    if (wait.error) {
      answer.error = wait.error->message;
      g_error_free(wait.error);
      return answer;
    }
    answer.status = soup_message_get_status(msg);
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_message_get_response_headers(msg));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) answer.headers[name] = value;
    if (wait.bytes) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(wait.bytes, &size));
      answer.body.assign(data ? data : "", size);
      g_bytes_unref(wait.bytes);
    }
    return answer;
  }

  // Asks again after a failed connection (a connection the endpoint made room with, or one this
  // process could not open while it was out of descriptors) until an answer comes or a generous
  // deadline passes.
  Answer fetchEventually(const std::string& url, const std::optional<std::string>& range = std::nullopt) {
    Answer answer;
    const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    for (;;) {
      answer = fetch(url, range);
      if (answer.error.empty() || g_get_monotonic_time() >= deadline) return answer;
      bool later = false;
      g_timeout_add(
          200,
          [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &later);
      turnUntil([&] { return later; });
    }
  }

  // Destroyed in reverse order, so the loop outlives the endpoint, and so does the `kept` map that
  // the endpoint's lookup reads.
  GlibMainLoop loop;
  fs::path dir;
  std::map<std::string, std::string> kept;
  std::unique_ptr<VideoEndpoint> endpoint;
  SoupSession* session = nullptr;
};

TEST_F(VideoEndpointTest, ServesTheWholeFileAndRangesToTheirEnd) {
  start();
  // 12,595,257 bytes: several times 4 MiB, and not a multiple of it, so a cut-off answer or a
  // wrong last piece shows.
  const std::int64_t size = 12 * kMiB + 12345;
  const std::string bytes = keep("clip1", "clip1.mp4", size);

  auto whole = fetch(endpoint->base() + "clip1");
  EXPECT_EQ(whole.error, "");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body.size(), bytes.size());
  // Comparing digests makes a failure print two short strings instead of megabytes of video.
  EXPECT_EQ(sha256(whole.body), sha256(bytes));
  EXPECT_EQ(whole.headers["Content-Length"], std::to_string(size));
  // Content-Range is expected on the plain 200 as well. The last position is inclusive, hence size
  // - 1.
  EXPECT_EQ(whole.headers["Content-Range"],
            "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size));
  EXPECT_EQ(whole.headers["Content-Type"], "video/mp4");
  EXPECT_EQ(whole.headers["Accept-Ranges"], "bytes");
  EXPECT_EQ(whole.headers["Cache-Control"], "no-store");
  EXPECT_EQ(whole.headers["Access-Control-Allow-Origin"], "https://localhost:4443");

  // No 4 MiB cap: the answer runs to the end of the range.
  auto open = fetch(endpoint->base() + "clip1", "bytes=1000-");
  EXPECT_EQ(open.status, 206u);
  EXPECT_EQ(sha256(open.body), sha256(bytes.substr(1000)));
  EXPECT_EQ(open.headers["Content-Range"],
            "bytes 1000-" + std::to_string(size - 1) + "/" + std::to_string(size));

  // Both ends are inclusive: 9999999 - 5000000 + 1 = 5,000,000 bytes, which is also more than 4
  // MiB.
  auto closed = fetch(endpoint->base() + "clip1", "bytes=5000000-9999999");
  EXPECT_EQ(closed.status, 206u);
  EXPECT_EQ(closed.body, bytes.substr(5000000, 5000000));
  EXPECT_EQ(closed.headers["Content-Length"], "5000000");

  // A suffix range counts from the end: the last 100 bytes, starting at size - 100.
  auto suffix = fetch(endpoint->base() + "clip1", "bytes=-100");
  EXPECT_EQ(suffix.status, 206u);
  EXPECT_EQ(suffix.body, bytes.substr(static_cast<std::size_t>(size - 100)));

  // HEAD must give the status and headers a GET would get, with the length of the range, size -
  // 100, though no body follows.
  auto head = fetch(endpoint->base() + "clip1", "bytes=100-", SOUP_METHOD_HEAD);
  EXPECT_EQ(head.status, 206u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["Content-Length"], std::to_string(size - 100));
  EXPECT_EQ(head.headers["Content-Range"],
            "bytes 100-" + std::to_string(size - 1) + "/" + std::to_string(size));
}

TEST_F(VideoEndpointTest, FailuresAnswerWithoutBytes) {
  start();
  const std::string bytes = keep("clip", "clip.MOV", 5000);
  // Stays in the map after its file is deleted, so the lookup itself finds nothing.
  keep("gone", "gone.mp4", 10);
  fs::remove(dir / "videos" / "gone.mp4");
  // Here the lookup does return a path, so the 404 has to come from the endpoint's own handling of
  // a zero-length file.
  keep("empty", "empty.mp4", 0);

  // Positions in 5000 bytes run from 0 to 4999, so 5000 is the first one past the end.
  auto atEnd = fetch(endpoint->base() + "clip", "bytes=5000-");
  EXPECT_EQ(atEnd.status, 416u);
  EXPECT_EQ(atEnd.body, "");
  EXPECT_EQ(fetch(endpoint->base() + "clip", "bytes=9000-9999").status, 416u);
  // A range whose end lies before its start is refused, not ignored and answered with the whole
  // file.
  EXPECT_EQ(fetch(endpoint->base() + "clip", "bytes=300-100").status, 416u);
  EXPECT_EQ(fetch(endpoint->base() + "unknown").status, 404u);
  EXPECT_EQ(fetch(endpoint->base() + "gone").status, 404u);
  EXPECT_EQ(fetch(endpoint->base() + "empty").status, 404u);
  EXPECT_EQ(fetch(endpoint->base() + "clip", std::nullopt, SOUP_METHOD_POST).status, 405u);
  EXPECT_EQ(fetch(endpoint->base() + "clip", std::nullopt, SOUP_METHOD_PUT).status, 405u);

  // The same clip is still served whole after the refusals. Its upper-case .MOV must also be
  // recognised as QuickTime.
  auto fine = fetch(endpoint->base() + "clip");
  EXPECT_EQ(fine.status, 200u);
  EXPECT_EQ(fine.body, bytes);
  EXPECT_EQ(fine.headers["Content-Type"], "video/quicktime");
}

TEST_F(VideoEndpointTest, NothingWithoutThePathToken) {
  start();
  keep("clip", "clip.mp4", 5000);
  const std::string base = endpoint->base();
  const std::string origin = "https://127.0.0.1:" + std::to_string(endpoint->port());
  // The base is the origin, "/", the token and "/v/". Skipping origin + 1 characters and taking 4
  // off the rest (one slash before, three characters after) leaves the token: with a 23-character
  // origin and a 59-character base, 59 - 23 - 4 = 32.
  const std::string token = base.substr(origin.size() + 1, base.size() - origin.size() - 4);
  ASSERT_EQ(token.size(), 32u);  // 128 bits in hex
  std::string wrong = token;
  // Changes one digit and keeps the length; the choice between two letters makes sure that it
  // really differs.
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  // The token is left out, altered, lengthened and shortened, and then given correctly with a
  // wrong path after it. All must look like any unknown address.
  for (const std::string& path :
       std::vector<std::string>{"/v/clip", "/clip", "/" + wrong + "/v/clip", "/" + token + "x/v/clip",
                                "/" + token.substr(1) + "/v/clip", "/" + token + "/clip",
                                "/" + token + "/v/x/clip", "/" + token + "/w/clip", "/", "/" + token}) {
    auto answer = fetch(origin + path);
    EXPECT_EQ(answer.status, 404u) << path;
    EXPECT_EQ(answer.body, "") << path;
  }
  // The same pieces in the right order succeed, so the refusals above are due to the paths and not
  // to the clip.
  EXPECT_EQ(fetch(origin + "/" + token + "/v/clip").status, 200u);

  // Another launch, another token.
  const std::string first = endpoint->base();
  // Assigning in start() would build the new endpoint before destroying the old one; the reset
  // makes it a true restart.
  endpoint.reset();
  start();
  EXPECT_NE(endpoint->base(), first);
}

TEST_F(VideoEndpointTest, CertificateIsMadeOnceForLoopbackAndItsKeyIsPrivate) {
  start();
  const fs::path folder = dir / "endpoint";
  struct stat key {};
  ASSERT_EQ(::stat((folder / "key.pem").c_str(), &key), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  std::ifstream in(folder / "cert.pem");
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  g_autoptr(GTlsCertificate) cert = g_tls_certificate_new_from_file((folder / "cert.pem").c_str(), nullptr);
  ASSERT_TRUE(cert);
  g_autoptr(GSocketConnectable) loopback = g_network_address_new("127.0.0.1", 0);
  g_autoptr(GSocketConnectable) localhost = g_network_address_new("localhost", 0);
  // The certificate is passed as its own authority, since it is self-signed; 0 means that no check
  // failed.
  EXPECT_EQ(g_tls_certificate_verify(cert, loopback, cert), 0);
  EXPECT_NE(g_tls_certificate_verify(cert, localhost, cert) & G_TLS_CERTIFICATE_BAD_IDENTITY, 0);

  // The next launch reuses it.
  endpoint.reset();
  start();
  std::ifstream again(folder / "cert.pem");
  // Compared byte for byte: a certificate made anew would have a different text.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), pem);

  // A damaged pair is replaced.
  endpoint.reset();
  // Only the certificate is spoiled; the key file stays, so the pair no longer fits together.
  std::ofstream(folder / "cert.pem", std::ios::trunc) << "garbage";
  start();
  keep("clip", "clip.mp4", 100);
  // Succeeds only if a new certificate was written, as start() has loaded the file again for the
  // client to trust.
  EXPECT_EQ(fetch(endpoint->base() + "clip").status, 200u);
}

TEST_F(VideoEndpointTest, RangeUnitIsCaseInsensitive) {
  start();
  const std::string bytes = keep("clip", "clip.mp4", 5000);
  for (const std::string range : {"BYTES=0-9", "Bytes=0-9", "bytes=0-9 , 100-199"}) {
    auto answer = fetch(endpoint->base() + "clip", range);
    EXPECT_EQ(answer.status, 206u) << range;
    EXPECT_EQ(answer.body, bytes.substr(0, 10)) << range;
    EXPECT_EQ(answer.headers["Content-Range"], "bytes 0-9/5000") << range;
  }
  // Another unit is ignored: the whole file.
  auto other = fetch(endpoint->base() + "clip", "items=0-9");
  EXPECT_EQ(other.status, 200u);
  EXPECT_EQ(other.body, bytes);
}

// Other local programs share the machine with the page: a flood of idle connections larger than the
// cap neither runs the process out of descriptors nor holds GIO's worker threads, the page's videos
// are answered during it, and the endpoint serves as before once it is over.
TEST_F(VideoEndpointTest, FloodOfIdleConnectionsBeyondTheCap) {
  start();
  const std::string bytes = keep("clip", "clip.mp4", 100000);
  ASSERT_EQ(fetch(endpoint->base() + "clip").status, 200u);
  const std::size_t before = openDescriptors();

  Flood flood(endpoint->port(), 300);
  ASSERT_TRUE(flood.waitConnected());
  EXPECT_TRUE(gioWorkerRuns()) << "idle connections hold GIO's worker threads";
  auto during = fetchEventually(endpoint->base() + "clip", "BYTES=10-19");
  EXPECT_EQ(during.error, "");
  EXPECT_EQ(during.status, 206u);
  EXPECT_EQ(during.body, bytes.substr(10, 10));
  // The cap, and as many again closing at most (plus the client's own connection).
  EXPECT_LE(openDescriptors(), before + 2 * VideoEndpointLimits{}.connections + 2);

  flood.stop();
  auto after = fetchEventually(endpoint->base() + "clip");
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(after.body, bytes);
}

// Restores the process's descriptor limit when the test ends, however it ends.
struct DescriptorLimit {
  rlimit saved{};
  explicit DescriptorLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) throw std::runtime_error("getrlimit failed");
    rlimit lowered = saved;
    lowered.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// The process runs out of descriptors while connections keep coming (the limit here sits below the
// endpoint's cap): accepting pauses instead of stopping, the main loop and GIO's workers keep turning,
// and once the connections are gone the endpoint serves again.
TEST_F(VideoEndpointTest, AcceptsAgainAfterTheProcessRanOutOfDescriptors) {
  start();
  const std::string bytes = keep("clip", "clip.mp4", 100000);
  ASSERT_EQ(fetch(endpoint->base() + "clip").status, 200u);
  // A fresh session for later, so nothing reuses a connection made before the flood.
  g_object_unref(session);
  session = nullptr;
  {
    DescriptorLimit limit(openDescriptors() + 20);
    Flood flood(endpoint->port(), 100);
    ASSERT_TRUE(flood.waitConnected());
    EXPECT_TRUE(gioWorkerRuns());
    int ticks = 0;
    const guint tick = g_timeout_add(
        20,
        [](gpointer n) {
          ++*static_cast<int*>(n);
          return static_cast<gboolean>(G_SOURCE_CONTINUE);
        },
        &ticks);
    EXPECT_TRUE(turnUntil([&] { return ticks >= 5; })) << "the main loop stalled";
    g_source_remove(tick);

    flood.stop();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsDatabase) trust = g_tls_file_database_new(endpoint->certificateFile().c_str(), &error);
    ASSERT_TRUE(trust);
    session = soup_session_new();
    soup_session_set_tls_database(session, trust);
    // Still under the lowered limit: the endpoint itself has recovered.
    auto after = fetchEventually(endpoint->base() + "clip");
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(after.status, 200u);
    EXPECT_EQ(after.body, bytes);
  }
}

// Connections that send no complete request are closed, so are kept-alive ones idle between requests;
// an answer being sent is not cut however long the client takes to read it.
TEST_F(VideoEndpointTest, IdleConnectionsAreClosedAnswersInFlightAreNot) {
  VideoEndpointLimits limits;
  limits.idle = std::chrono::seconds(3);
  start(limits);
  const std::string big = keep("big", "big.mp4", 12 * kMiB);
  keep("small", "small.mp4", 5000);
  const int port = endpoint->port();
  const std::string trust = endpoint->certificateFile();
  const std::string prefix =
      endpoint->base().substr(std::string("https://127.0.0.1:").size() + std::to_string(port).size());
  auto get = [&](const std::string& vid, const std::string& range) {
    return "GET " + prefix + vid + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (range.empty() ? "" : "Range: " + range + "\r\n") + "\r\n";
  };

  // A slow reader: its request is read, its answer waits for it.
  auto slow = offLoop([&] {
    auto client = std::make_unique<RawClient>(port, trust, true);
    client->send(get("big", ""));
    const auto head = client->answer(false).first;
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
    return client;
  });

  // Kept alive: two requests on one connection, then closed once idle. Silent, a handshake begun and
  // never ended, a request begun and never ended: all closed. All at once, off the main loop.
  auto keptAlive = std::async(std::launch::async, [&] {
    RawClient client(port, trust, true);
    client.send(get("small", "bytes=0-9"));
    const auto first = client.answer();
    client.send(get("small", "bytes=10-19"));
    const auto second = client.answer();
    EXPECT_NE(second.first.find("Content-Range: bytes 10-19/5000"), std::string::npos) << second.first;
    EXPECT_EQ(client.untilClosed(), "");
    return first.first;
  });
  auto silent = std::async(std::launch::async, [&] { return RawClient(port, trust, false).untilClosed(); });
  auto handshake = std::async(std::launch::async, [&] {
    RawClient client(port, trust, false);
    client.send(std::string("\x16\x03\x01", 3));
    return client.untilClosed();
  });
  auto request = std::async(std::launch::async, [&] {
    RawClient client(port, trust, true);
    client.send("GET " + prefix + "small HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    return client.untilClosed();
  });
  const auto ready = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(
      turnUntil([&] { return ready(keptAlive) && ready(silent) && ready(handshake) && ready(request); }));
  EXPECT_NE(keptAlive.get().find("Content-Range: bytes 0-9/5000"), std::string::npos);
  EXPECT_EQ(silent.get(), "");
  EXPECT_EQ(handshake.get(), "");
  EXPECT_EQ(request.get(), "");

  // Every one of those was closed later than the slow reader would have been; it gets all its bytes.
  const std::string body = offLoop([&] {
    std::string all = slow->untilClosed().substr(0, big.size());
    while (all.size() < big.size()) {
      const std::string more = slow->read();
      if (more.empty()) break;
      all += more;
    }
    return all;
  });
  EXPECT_EQ(body.size(), big.size());
  EXPECT_EQ(sha256(body), sha256(big));
}

}  // namespace
}  // namespace lw::gtk
