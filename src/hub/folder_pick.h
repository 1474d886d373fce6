#pragma once
// The one place the user chooses a card or folder, and the access remembered from that choice.
#include <optional>
#include <string>

#include "importer/drive_scan.h"
#include "support/task.h"

namespace lw {

class MacHub;

// Shows the folder chooser (at pendingAsk when set; pendingAsk is cleared either way), remembers
// the chosen folder under its volume's key and scans it. Nothing when the user cancelled.
// One chooser at a time: a call while one is open waits until it is answered, then opens its own.
Task<std::optional<DriveScan>> pickAndScan(MacHub& hub);

// "bm:" + the UUID of the volume holding `path`, or "bm:" + `path` when it has none.
std::string bookmarkKey(const std::string& path, MacHub& hub);

// The folder remembered for the volume mounted at `volumeRoot`, when one is stored and it still
// exists as a folder. A folder on a volume with a UUID is remembered below the volume's root, so
// it is found wherever the volume is mounted this time.
std::optional<std::string> rememberedAccess(const std::string& volumeRoot, MacHub& hub);

}  // namespace lw
