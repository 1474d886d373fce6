/*
 * Serves kept videos through two doors, a URI scheme and a loopback endpoint, which share one
 * lookup from video id to file and one permitted origin. The scheme is registered first and
 * outside the try block, so an endpoint that throws leaves it in place.
 */
#include "kept_video_doors.h"

#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "kept/video_range.h"
#include "support/log.h"
#include "support/service_address.h"
#include "support/user_folders.h"
#include "video_scheme.h"

namespace lw::gtk {

namespace {

// Requests arrive on the main loop.
VideoLookup keptVideoFiles(std::function<KeptLibrary*()> library) {
  // Asks for the library on each request rather than once, so a library that appears later is
  // picked up; until then every id finds nothing.
  return [library = std::move(library)](const std::string& vid) -> std::optional<std::string> {
    auto* kept = library();
    return kept ? kept->videoFile(vid) : std::nullopt;
  };
}

// The preparing thread and the endpoint must use the same folder, or the certificate made ahead
// would not be found.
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

std::unique_ptr<VideoEndpoint> openKeptVideoDoors(WebKitWebContext* context,
                                                  std::function<KeptLibrary*()> library) {
  // Only the service's own pages may read the answers.
  const std::string origin = serviceAddress().baseURL();
  const VideoLookup lookup = keptVideoFiles(std::move(library));
  registerVideoScheme(context, lookup, origin);
  try {
    auto endpoint = std::make_unique<VideoEndpoint>(lookup, endpointFolder(), origin);
    webkit_web_context_allow_tls_certificate_for_host(context, endpoint->certificate(), "127.0.0.1");
    // Set only after the endpoint exists and its certificate is accepted, so a failed start never
    // changes the base.
    setVideoBaseURL(endpoint->base());
    return endpoint;
  } catch (const std::exception& e) {
    log::warning("kept videos cannot play in the page: ", e.what());
    return nullptr;
  }
}

}  // namespace lw::gtk
