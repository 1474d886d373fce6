#pragma once
// The "lwvideo" URI scheme on the one web context all web views share: kept videos for the page's fetch(),
// in pieces of at most 4 MiB. Media elements cannot use it (WebKitGTK's player never loads custom
// schemes); they play from the loopback endpoint instead.
#include <webkit2/webkit2.h>

#include <string>

#include "video_endpoint.h"

namespace lw::gtk {

// Registers the scheme as secure and CORS-enabled; `allowOrigin` is the one origin whose scripts may read
// the answers. The handler lives as long as the context. Call before the first web view loads.
void registerVideoScheme(WebKitWebContext* context, VideoLookup lookup, std::string allowOrigin);

}  // namespace lw::gtk
