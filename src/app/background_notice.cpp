#include "app/background_notice.h"

#include "hub/card_watch.h"
#include "hub/mac_hub.h"
#include "support/log.h"

namespace lw {

void mainWindowClosed(MacHub& hub, bool trayShown) {
  if (trayShown) return;
  auto& settings = hub.settings();
  if (const auto told = settings.get(kKeepsRunningNoticeKey); told && told->is_boolean() && told->get<bool>())
    return;
  // Remembered only once a server has it: with none running, the notice is not lost but comes again at the
  // next close.
  postNotification("Lapwarden is still running",
                   "It keeps watching for cards and uploading videos. To quit, open Lapwarden and choose "
                   "\u201cQuit Lapwarden\u201d in its menu, or press Ctrl+Q.",
                   hub, {}, [&hub](bool taken) {
                     if (taken)
                       hub.settings().set(kKeepsRunningNoticeKey, true);
                     else
                       log::info("no notification server took the notice that the app keeps running");
                   });
}

}  // namespace lw
