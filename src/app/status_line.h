#pragma once
// The upload status line of the kept library, and word of its changes, as the menu and sidebar read it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace lw {

class KeptLibrary;
class MacHub;

struct StatusLineSource {
  std::function<std::string()> read;
  // Calls `changed` after every change of the library (its text may or may not differ).
  std::function<void(std::function<void()> changed)> observe;
};

// The line while a video uploads: "Uploading lap7.mp4 · 45 % · 3 min left". The time comes from the
// measured speed and the bytes left; without a speed, or with nothing left to send, the line says none.
std::string uploadingLine(const std::string& name, std::int64_t sent, std::int64_t size,
                          std::optional<double> mbps);
// The running upload's line, or the library's own status line when no upload runs.
std::string keptStatusText(const KeptLibrary& kept);

// The hub's kept library as a status line source.
StatusLineSource keptStatusLine(MacHub& hub);

}  // namespace lw
