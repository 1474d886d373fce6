#pragma once
// The library's background worker: uploads the waiting videos one at a time, in list order, and waits
// between attempts on a fixed schedule that user actions cut short.
#include <functional>
#include <string>

#include "kept/kept_library.h"
#include "platform/http_client.h"
#include "support/task.h"

namespace lw {

struct UploadLoopContext {
  // The client to use for the next attempt; null counts as no connection.
  std::function<HttpClient*()> http;
  // Posts a user notification (title, body).
  std::function<void(const std::string&, const std::string&)> notify;
};

// Runs on the main loop for as long as the library lives.
Task<void> uploadLoop(KeptLibrary& library, UploadLoopContext context);

// The network stopped being metered, or the user let uploads use metered networks: a wait held for the
// metered network ends at once when uploading may go on now.
void meteredChanged(KeptLibrary& library);

// Waits up to `limit` whole seconds, ending as soon as `woken` is set; clears `woken` when
// it begins and when it ends. Returns false when the library went away meanwhile.
Task<bool> waitUpTo(KeptLibrary& library, double limit);

}  // namespace lw
