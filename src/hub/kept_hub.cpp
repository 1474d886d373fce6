#include "hub/kept_hub.h"

#include <string>

#include "hub/card_watch.h"
#include "hub/mac_hub.h"
#include "kept/desktop_follow.h"
#include "kept/upload_loop.h"
#include "support/log.h"

namespace lw {

void installKept(MacHub& hub) {
  hub.startHooks.restoreKept = [](MacHub& h) { h.kept.load(); };
  hub.startHooks.connectKeptCallbacks = [](MacHub& h) {
    h.kept.onChange = [life = h.life(), hub = &h] {
      if (life.expired()) return;
      try {
        hub->emit("kept-changed", hub->kept.snapshot());
      } catch (...) {
        // A page that cannot be reached misses one snapshot; the next change sends a fresh one.
        log::caught(log::Level::debug, "telling the page of a kept-videos change");
      }
    };
    h.kept.onProgress = [life = h.life(), hub = &h](const nlohmann::json& progress) {
      if (life.expired()) return;
      try {
        hub->emit("keep-progress", progress);
      } catch (...) {
        // Progress is advisory.
        log::caught(log::Level::debug, "telling the page of a keep's progress");
      }
    };
  };
  hub.startHooks.startUploadLoop = [](MacHub& h) {
    UploadLoopContext context;
    context.http = [hub = &h] { return hub->platform().http; };
    context.notify = [hub = &h](const std::string& title, const std::string& body) {
      postNotification(title, body, *hub);
    };
    spawn(uploadLoop(h.kept, std::move(context)));

    // The desktop follows the work: sleep, the launcher icon, and the network coming back.
    followKeptWork(h.kept, h.platform().sleepInhibitor, h.platform().launcher);
    if (h.platform().network) wakeWhenNetworkReturns(h.kept, *h.platform().network);
  };
}

}  // namespace lw
