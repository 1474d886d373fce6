#pragma once
// Both ways kept videos reach the page: the "lwvideo" scheme (fetch) and the loopback endpoint (media
// elements), serving the kept library's files.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <thread>

#include "kept/kept_library.h"
#include "video_endpoint.h"

namespace lw::gtk {

// Registers the scheme on `context`, starts the endpoint, trusts its certificate for 127.0.0.1 only in
// `context` and makes its address the page shim's video base. Call before the first web view exists.
// Returns no endpoint when it cannot listen (the reason is printed); the scheme works either way.
// `library` gives the kept library the doors serve (none before the hub exists).
std::unique_ptr<VideoEndpoint> openKeptVideoDoors(WebKitWebContext* context,
                                                  std::function<KeptLibrary*()> library);

// Makes the endpoint's certificate on a thread of its own when it is not there yet, so that work runs
// beside WebKit's start. Join the thread before openKeptVideoDoors; an empty thread means there is none.
std::thread prepareKeptVideoDoors();

}  // namespace lw::gtk
