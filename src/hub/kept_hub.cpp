#include "hub/kept_hub.h"

#include <memory>
#include <string>
#include <utility>

#include "hub/card_watch.h"
#include "hub/mac_hub.h"
#include "kept/desktop_follow.h"
#include "kept/upload_loop.h"
#include "support/log.h"
#include "support/main_loop.h"

namespace lw {

namespace {

constexpr const char* kUploadOnMeteredKey = "upload_on_metered";
// Uploads that finish one after another show one notification, the newest, not a stack of them.
constexpr const char* kUploadedNotification = "video-uploaded";

}  // namespace

void setUploadOnMetered(bool on, MacHub& hub) {
  hub.kept().setUploadOnMetered(on);
  hub.settings().set(kUploadOnMeteredKey, on);
  meteredChanged(hub.kept());
}

void installKept(MacHub& hub) {
  hub.startHooks().restoreKept = [](MacHub& h) {
    h.kept().load();
    const auto allowed = h.settings().get(kUploadOnMeteredKey);
    h.kept().setUploadOnMetered(allowed && allowed->is_boolean() && allowed->get<bool>());
  };
  hub.startHooks().connectKeptCallbacks = [](MacHub& h) {
    // The changes of one main-loop turn go out as one "kept-changed", with the snapshot as it stands
    // once they are all made: a big library's snapshot is costly to write and for the page to read.
    // And a page reads one at a time: changes made while it reads go out in one snapshot once it is done
    // (the hosts that keep it waiting go before the hub does, and with them what they hold). The text is
    // written off the main loop, which meanwhile goes on serving the page and the uploads.
    auto queued = std::make_shared<bool>(false);
    h.kept().onChange = [life = h.life(), hub = &h, queued] {
      if (life.expired() || std::exchange(*queued, true)) return;
      mainLoop().post([life, hub, queued] {
        *queued = false;
        if (life.expired()) return;
        try {
          hub->emitLatestText("kept-changed", [hub] { return hub->kept().snapshotTextLater(); });
        } catch (...) {
          // A page that cannot be reached misses one snapshot; the next change sends a fresh one.
          log::caught(log::Level::debug, "telling the page of a kept-videos change");
        }
      });
    };
    h.kept().onProgress = [life = h.life(), hub = &h](const nlohmann::json& progress) {
      if (life.expired()) return;
      try {
        hub->emit("keep-progress", progress);
      } catch (...) {
        // Progress is advisory.
        log::caught(log::Level::debug, "telling the page of a keep's progress");
      }
    };
  };
  hub.startHooks().startUploadLoop = [](MacHub& h) {
    UploadLoopContext context;
    context.http = [hub = &h] { return hub->platform().http; };
    context.notify = [hub = &h](const std::string& title, const std::string& body) {
      postNotification(title, body, *hub, kUploadedNotification);
    };
    // Known before the first attempt decides whether it may send.
    if (h.platform().network) followMeteredNetwork(h.kept(), *h.platform().network);
    spawn(uploadLoop(h.kept(), std::move(context)));

    // The desktop follows the work: sleep, the launcher icon, and the network coming back.
    followKeptWork(h.kept(), h.platform().sleepInhibitor, h.platform().launcher);
    if (h.platform().network) wakeWhenNetworkReturns(h.kept(), *h.platform().network);
  };
}

}  // namespace lw
