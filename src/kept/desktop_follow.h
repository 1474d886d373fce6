#pragma once
// The desktop follows the library's work: the computer does not sleep while a video is copied in or
// uploaded, the launcher icon shows the upload, a network that comes back ends a wait for it, and a
// metered network holds the uploads nobody asked for.
#include <optional>
#include <string>

#include "platform/launcher_entry.h"
#include "platform/network_monitor.h"
#include "platform/sleep_inhibitor.h"

namespace lw {

class KeptLibrary;
struct Status;

inline constexpr const char* kUploadingReason = "Uploading videos to Lapwarden";
inline constexpr const char* kCopyingReason = "Copying videos for Lapwarden";

// Why the computer must stay awake now: an upload's bytes are on their way (or its status query runs and
// nothing holds it back), or a video is being copied in.
std::optional<std::string> sleepReason(const KeptLibrary& library);
// The running upload's share sent and the number of videos waiting; empty when nothing waits.
LauncherBadge launcherBadge(const KeptLibrary& library);
// The loop waits out a connection that failed, not a service that answered.
bool waitsForNetwork(const Status& status);

// Tells the inhibitor and the launcher of every change of the library's work (either may be null).
// Suspend is released once nothing has run for a second, so a copy that hands over to its upload
// holds it throughout. The launcher hears nothing while idle and one clearing update when work ends.
void followKeptWork(KeptLibrary& library, SleepInhibitor* inhibitor, LauncherEntry* launcher);

// When the network changes and is available during a wait of waitsForNetwork, that wait ends at once:
// the fixed retry wait is for a service that is away, not for a network that returned.
void wakeWhenNetworkReturns(KeptLibrary& library, NetworkMonitor& network);

// The library follows whether the network is metered; a wait held for it ends once it is not.
void followMeteredNetwork(KeptLibrary& library, NetworkMonitor& network);

}  // namespace lw
