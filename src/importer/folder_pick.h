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
Task<std::optional<DriveScan>> pickAndScan(MacHub& hub);

// "bm:" + the UUID of the volume holding `path`, or "bm:" + `path` when it has none.
std::string bookmarkKey(const std::string& path, MacHub& hub);

// The folder remembered for the volume mounted at `volumeRoot`, when one is stored and it still
// exists as a folder.
std::optional<std::string> rememberedAccess(const std::string& volumeRoot, MacHub& hub);

// The last path component ("NO NAME" for "/home/u/NO NAME"); trailing slashes are ignored.
std::string lastPathComponent(const std::string& path);

}  // namespace lw
