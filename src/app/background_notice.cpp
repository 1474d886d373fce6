#include "app/background_notice.h"

#include "hub/card_watch.h"
#include "hub/mac_hub.h"

namespace lw {

void mainWindowClosed(MacHub& hub, bool trayShown) {
  if (trayShown) return;
  auto& settings = hub.settings();
  if (const auto told = settings.get(kKeepsRunningNoticeKey); told && told->is_boolean() && told->get<bool>())
    return;
  settings.set(kKeepsRunningNoticeKey, true);
  postNotification("Lapwarden is still running",
                   "It keeps watching for cards and uploading videos. To quit, open Lapwarden and choose "
                   "\u201cQuit Lapwarden\u201d in its menu, or press Ctrl+Q.",
                   hub);
}

}  // namespace lw
