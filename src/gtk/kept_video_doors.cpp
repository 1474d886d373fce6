#include "kept_video_doors.h"

#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "hub/mac_hub.h"
#include "kept/video_range.h"
#include "support/log.h"
#include "support/service_address.h"
#include "support/user_folders.h"
#include "video_scheme.h"

namespace lw::gtk {

namespace {

// Requests arrive on the main loop, once the hub exists.
std::optional<std::string> keptVideoFile(const std::string& vid) {
  return MacHub::shared().kept.videoFile(vid);
}

std::string endpointFolder() { return appDataFolder() + "/video-endpoint"; }

}  // namespace

std::thread prepareKeptVideoDoors() {
  try {
    return std::thread(prepareVideoEndpointCertificate, endpointFolder());
  } catch (const std::system_error&) {
    log::caught(log::Level::info, "starting to make the video endpoint's certificate");
    return {};  // the endpoint makes its certificate itself
  }
}

std::unique_ptr<VideoEndpoint> openKeptVideoDoors(WebKitWebContext* context) {
  // Only the service's own pages may read the answers.
  const std::string origin = serviceAddress().baseURL();
  registerVideoScheme(context, keptVideoFile, origin);
  try {
    auto endpoint = std::make_unique<VideoEndpoint>(keptVideoFile, endpointFolder(), origin);
    webkit_web_context_allow_tls_certificate_for_host(context, endpoint->certificate(), "127.0.0.1");
    setVideoBaseURL(endpoint->base());
    return endpoint;
  } catch (const std::exception& e) {
    log::warning("kept videos cannot play in the page: ", e.what());
    return nullptr;
  }
}

}  // namespace lw::gtk
