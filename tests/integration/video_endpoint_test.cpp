// The loopback video endpoint over real HTTPS, with libsoup as the client trusting only its certificate.
#include "platform/gtk/video_endpoint.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/gtk/glib_main_loop.h"
#include "tests/support/temp_folder.h"

namespace lw::gtk {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1048576;

std::string sha256(const std::string& bytes) {
  g_autofree char* hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  return hex;
}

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

  void start() {
    endpoint = std::make_unique<VideoEndpoint>(
        [this](const std::string& vid) -> std::optional<std::string> {
          const auto it = kept.find(vid);
          if (it == kept.end() || !fs::exists(it->second)) return std::nullopt;
          return it->second;
        },
        (dir / "endpoint").string(), "https://localhost:4443");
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
    for (std::int64_t i = 0; i < size; ++i)
      bytes[static_cast<std::size_t>(i)] = static_cast<char>((i * 31 + i / 4099) & 0xff);
    const auto path = dir / "videos" / name;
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
    soup_session_send_and_read_async(
        session, msg, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          w->bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &w->error);
          w->done = true;
        },
        &wait);
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!wait.done && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(wait.done) << "no answer in time from " << url;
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

  GlibMainLoop loop;
  fs::path dir;
  std::map<std::string, std::string> kept;
  std::unique_ptr<VideoEndpoint> endpoint;
  SoupSession* session = nullptr;
};

TEST_F(VideoEndpointTest, ServesTheWholeFileAndRangesToTheirEnd) {
  start();
  const std::int64_t size = 12 * kMiB + 12345;
  const std::string bytes = keep("clip1", "clip1.mp4", size);

  auto whole = fetch(endpoint->base() + "clip1");
  EXPECT_EQ(whole.error, "");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body.size(), bytes.size());
  EXPECT_EQ(sha256(whole.body), sha256(bytes));
  EXPECT_EQ(whole.headers["Content-Length"], std::to_string(size));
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

  auto closed = fetch(endpoint->base() + "clip1", "bytes=5000000-9999999");
  EXPECT_EQ(closed.status, 206u);
  EXPECT_EQ(closed.body, bytes.substr(5000000, 5000000));
  EXPECT_EQ(closed.headers["Content-Length"], "5000000");

  auto suffix = fetch(endpoint->base() + "clip1", "bytes=-100");
  EXPECT_EQ(suffix.status, 206u);
  EXPECT_EQ(suffix.body, bytes.substr(static_cast<std::size_t>(size - 100)));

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
  keep("gone", "gone.mp4", 10);
  fs::remove(dir / "videos" / "gone.mp4");
  keep("empty", "empty.mp4", 0);

  auto atEnd = fetch(endpoint->base() + "clip", "bytes=5000-");
  EXPECT_EQ(atEnd.status, 416u);
  EXPECT_EQ(atEnd.body, "");
  EXPECT_EQ(fetch(endpoint->base() + "clip", "bytes=9000-9999").status, 416u);
  EXPECT_EQ(fetch(endpoint->base() + "clip", "bytes=300-100").status, 416u);
  EXPECT_EQ(fetch(endpoint->base() + "unknown").status, 404u);
  EXPECT_EQ(fetch(endpoint->base() + "gone").status, 404u);
  EXPECT_EQ(fetch(endpoint->base() + "empty").status, 404u);
  EXPECT_EQ(fetch(endpoint->base() + "clip", std::nullopt, SOUP_METHOD_POST).status, 405u);
  EXPECT_EQ(fetch(endpoint->base() + "clip", std::nullopt, SOUP_METHOD_PUT).status, 405u);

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
  const std::string token = base.substr(origin.size() + 1, base.size() - origin.size() - 4);
  ASSERT_EQ(token.size(), 32u);  // 128 bits in hex
  std::string wrong = token;
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  for (const std::string& path :
       std::vector<std::string>{"/v/clip", "/clip", "/" + wrong + "/v/clip", "/" + token + "x/v/clip",
                                "/" + token.substr(1) + "/v/clip", "/" + token + "/clip",
                                "/" + token + "/v/x/clip", "/" + token + "/w/clip", "/", "/" + token}) {
    auto answer = fetch(origin + path);
    EXPECT_EQ(answer.status, 404u) << path;
    EXPECT_EQ(answer.body, "") << path;
  }
  EXPECT_EQ(fetch(origin + "/" + token + "/v/clip").status, 200u);

  // Another launch, another token.
  const std::string first = endpoint->base();
  endpoint.reset();
  start();
  EXPECT_NE(endpoint->base(), first);
}

TEST_F(VideoEndpointTest, CertificateIsMadeOnceForLoopbackAndItsKeyIsPrivate) {
  start();
  const fs::path folder = dir / "endpoint";
  struct stat key {};
  ASSERT_EQ(::stat((folder / "key.pem").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  std::ifstream in(folder / "cert.pem");
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  g_autoptr(GTlsCertificate) cert = g_tls_certificate_new_from_file((folder / "cert.pem").c_str(), nullptr);
  ASSERT_TRUE(cert);
  g_autoptr(GSocketConnectable) loopback = g_network_address_new("127.0.0.1", 0);
  g_autoptr(GSocketConnectable) localhost = g_network_address_new("localhost", 0);
  EXPECT_EQ(g_tls_certificate_verify(cert, loopback, cert), 0);
  EXPECT_NE(g_tls_certificate_verify(cert, localhost, cert) & G_TLS_CERTIFICATE_BAD_IDENTITY, 0);

  // The next launch reuses it.
  endpoint.reset();
  start();
  std::ifstream again(folder / "cert.pem");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), pem);

  // A damaged pair is replaced.
  endpoint.reset();
  std::ofstream(folder / "cert.pem", std::ios::trunc) << "garbage";
  start();
  keep("clip", "clip.mp4", 100);
  EXPECT_EQ(fetch(endpoint->base() + "clip").status, 200u);
}

}  // namespace
}  // namespace lw::gtk
