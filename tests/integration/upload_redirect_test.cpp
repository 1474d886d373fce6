// Redirects from the service are answers, never followed: each of the three requests of an attempt,
// answered 301, 302, 303, 307 or 308 by the stand-in service, ends the attempt with the outcome of "another
// status" for that request, and nothing reaches the target, whether it is on the same host or plain http.
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtk/curl_http_client.h"
#include "gtk/glib_main_loop.h"
#include "kept/kept_library.h"
#include "kept/upload.h"
#include "loop_runner.h"
#include "stand_in_service.h"
#include "support/service_address.h"
#include "tests/support/temp_folder.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Kind = UploadOutcome::Kind;
using ServiceClient = gtk::CurlHttpClient;

constexpr std::int64_t kVideoSize = 1024 * 1024;  // one chunk

// A plain-http server on loopback that answers 200 to anything and counts what reaches it.
class PlainHttpTarget {
 public:
  PlainHttpTarget() : server_(soup_server_new(nullptr, nullptr)) {
    soup_server_add_handler(
        server_, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
          ++static_cast<PlainHttpTarget*>(data)->reached;
          const char body[] = "{\"status\":\"local\",\"received\":0}";
          soup_server_message_set_status(msg, 200, nullptr);
          soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body, sizeof body - 1);
        },
        this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error))
      throw std::runtime_error(error->message);
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~PlainHttpTarget() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  PlainHttpTarget(const PlainHttpTarget&) = delete;
  PlainHttpTarget& operator=(const PlainHttpTarget&) = delete;

  std::string base() const { return "http://localhost:" + std::to_string(port_); }
  int reached = 0;

 private:
  SoupServer* server_;
  int port_ = 0;
};

class UploadRedirectTest : public ::testing::Test {
 protected:
  UploadRedirectTest()
      : dir(lw::testing::makeTempFolder("lw-redirect")),
        service(dir / "service"),
        library(KeptPaths{(dir / "videos").string(), (dir / "data/kept-videos.json").string()}) {
    setServiceAddress(ServiceAddress{"localhost", service.port()});
  }
  ~UploadRedirectTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  Item keptVideo(const std::string& vid) {
    Item item;
    item.vid = vid;
    item.sid = "s1";
    item.name = "RACE-" + vid + ".MP4";
    item.size = kVideoSize;
    item.file = vid + ".mp4";
    item.token = service.newToken(item.name, kVideoSize);
    std::ofstream(fs::path(library.folder) / item.file, std::ios::binary)
        << std::string(static_cast<std::size_t>(kVideoSize), 'v');
    library.items.push_back(item);
    return item;
  }

  gtk::GlibMainLoop loop;
  fs::path dir;
  testing::StandInService service;
  KeptLibrary library;
  PlainHttpTarget plain;
};

TEST_F(UploadRedirectTest, ARedirectIsAnotherStatusAndItsTargetIsNeverAsked) {
  struct Request {
    const char* on;
    int logged;          // requests the service logs for the upload, the redirected one last
    const char* target;  // the redirect's path below the upload's URL
    double after;
    std::string note;  // "%d" stands for the redirect's code
  };
  const Request requests[] = {
      {"status", 1, "", 600, "The server said %d. Trying again in 10 min."},
      {"chunk", 2, "/chunk?offset=0", 300, "Upload stopped: the server said %d. Trying again in 5 min."},
      {"complete", 3, "/complete", 120, "Couldn't finish the upload. Trying again in 2 min."},
  };
  const int codes[] = {301, 302, 303, 307, 308};
  int n = 0;
  for (const auto& request : requests) {
    for (const int code : codes) {
      for (const bool sameHost : {true, false}) {
        SCOPED_TRACE(std::string(request.on) + " answered " + std::to_string(code) + " to " +
                     (sameHost ? "the same host" : "http://"));
        library.items.clear();
        service.clearFaults();
        const Item item = keptVideo("r" + std::to_string(++n));
        // Same host: the upload's own URLs, where a followed request would be answered as if nothing
        // happened; a redirect that turns the complete POST into a GET lands on the status query.
        const bool toGet = std::string(request.on) == "complete" && code != 307 && code != 308;
        const std::string path = "/api/video-upload/" + item.token + (toGet ? "" : request.target);
        const std::string location = (sameHost ? service.base() : plain.base()) + path;
        service.addFaults(
            {{"on", request.on}, {"fault", "redirect"}, {"code", code}, {"location", location}});
        const int plainBefore = plain.reached;

        ServiceClient client(service.certificate().string());
        const UploadOutcome outcome = testing::runToEnd(attempt(library, &client, item));

        std::string note = request.note;
        if (const auto at = note.find("%d"); at != std::string::npos)
          note.replace(at, 2, std::to_string(code));
        EXPECT_EQ(outcome.kind, Kind::retryLater);
        EXPECT_EQ(outcome.after, request.after);
        EXPECT_EQ(outcome.note, note);

        EXPECT_EQ(plain.reached, plainBefore) << "a request went to the http:// target";
        const Json record = service.upload(item.token);
        const auto& log = record["requests"];
        ASSERT_EQ(log.size(), static_cast<std::size_t>(request.logged))
            << "the redirect was followed on the same host: " << record.dump();
        EXPECT_EQ(log.back()["status"], code) << record.dump();
        if (std::string(request.on) != "complete") {
          EXPECT_NE(record["status"], "complete") << record.dump();
        }
        if (std::string(request.on) == "chunk") {
          EXPECT_EQ(record["received"], 0) << "a redirected chunk is not stored: " << record.dump();
        }
      }
    }
  }
}

}  // namespace
}  // namespace lw
