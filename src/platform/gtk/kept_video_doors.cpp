#include "kept_video_doors.h"

#include <exception>
#include <optional>
#include <string>

#include "kept/video_range.h"
#include "support/service_address.h"
#include "support/user_folders.h"
#include "video_scheme.h"

namespace lw::gtk {

namespace {

// The kept library's file for a vid; nothing until the library is part of the hub.
std::optional<std::string> keptVideoFile(const std::string&) { return std::nullopt; }

}  // namespace

std::unique_ptr<VideoEndpoint> openKeptVideoDoors(WebKitWebContext* context) {
  // Only the service's own pages may read the answers.
  const std::string origin = serviceAddress().baseURL();
  registerVideoScheme(context, keptVideoFile, origin);
  try {
    auto endpoint =
        std::make_unique<VideoEndpoint>(keptVideoFile, appDataFolder() + "/video-endpoint", origin);
    webkit_web_context_allow_tls_certificate_for_host(context, endpoint->certificate(), "127.0.0.1");
    setVideoBaseURL(endpoint->base());
    return endpoint;
  } catch (const std::exception& e) {
    g_printerr("lapwarden: kept videos cannot play in the page: %s\n", e.what());
    return nullptr;
  }
}

}  // namespace lw::gtk
