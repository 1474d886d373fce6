// Runs the app's own upload work on the GLib main loop, for side-by-side timing against standard tools.
//   lw_kept_tool put-chunks <file> <upload URL> <certificate.pem> <token>
//       sends the file as PUT <upload URL>/chunk?offset=N in 8 MiB chunks, one after the other, through
//       the app's HTTP client (each chunk read off the main loop, as the uploader does); prints
//       {"bytes": n, "seconds": s}
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/gtk/glib_main_loop.h"
#include "platform/gtk/soup_http_client.h"

namespace {

constexpr std::int64_t kChunk = 8 * 1024 * 1024;

int usage() {
  std::fputs("usage: lw_kept_tool put-chunks <file> <upload URL> <certificate.pem> <token>\n", stderr);
  return 2;
}

std::shared_ptr<const lw::Bytes> readAt(const std::string& path, std::int64_t offset, std::int64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  auto bytes = std::make_shared<lw::Bytes>(static_cast<std::size_t>(length));
  std::int64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, bytes->data() + done, static_cast<std::size_t>(length - done), offset + done);
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
  bytes->resize(static_cast<std::size_t>(done));
  return bytes;
}

lw::Task<void> putChunks(lw::HttpClient& client, std::string path, std::string url, std::string token,
                         std::int64_t size, int& status) {
  for (std::int64_t offset = 0; offset < size; offset += kChunk) {
    const std::int64_t length = std::min(kChunk, size - offset);
    auto read = lw::background([path, offset, length] { return readAt(path, offset, length); });
    auto body = co_await read;
    lw::HttpRequest request;
    request.method = "PUT";
    request.url = url + "/chunk?offset=" + std::to_string(offset);
    request.headers = {{"X-Upload-Token", token}, {"Content-Type", "application/octet-stream"}};
    request.body = std::move(body);
    auto sent = client.send(std::move(request));
    auto reply = co_await sent;
    if (!reply || reply->status != 200) {
      status = reply ? reply->status : -1;
      co_return;
    }
  }
  status = 200;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  try {
    if (command == "put-chunks" && argc == 6) {
      lw::gtk::GlibMainLoop loop;
      lw::gtk::SoupHttpClient client{std::string(argv[4])};
      const std::string path = argv[2];
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open " + path);
      const std::int64_t size = ::lseek(fd, 0, SEEK_END);
      ::close(fd);
      int status = 0;
      const auto start = std::chrono::steady_clock::now();
      lw::spawn(putChunks(client, path, argv[3], argv[5], size, status));
      while (status == 0) g_main_context_iteration(nullptr, TRUE);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (status != 200) {
        std::fprintf(stderr, "a chunk was answered %d\n", status);
        return 1;
      }
      std::printf("{\"bytes\": %lld, \"seconds\": %.3f}\n", static_cast<long long>(size), seconds);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return usage();
}
