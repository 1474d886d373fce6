#pragma once
// Where no tray shows the app, closing its window looks like quitting while it goes on running: the first
// such close tells the user, once per profile: once a notification server has taken the notice.
#include <string>

namespace lw {

class MacHub;

// The setting that remembers the notice was given.
inline constexpr const char* kKeepsRunningNoticeKey = "told:keeps-running";

// The main window was closed by the user; `trayShown` says whether a tray host shows the app's item.
void mainWindowClosed(MacHub& hub, bool trayShown);

}  // namespace lw
