#pragma once
// Panels: extra windows the page opens by name, each showing one page of the service under "/s/".
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/panel_window.h"

namespace lw {

class MacHub;

// A rectangle in the page's coordinate system: origin at the lower left of the primary monitor, y growing
// upward; (x, y) is the rectangle's lower-left corner.
struct PanelFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const PanelFrame&) const = default;
};

// The content rectangle of a panel opened without a frame.
inline constexpr PanelFrame kDefaultPanelFrame{120, 120, 1100, 720};
// No window is made smaller than this, whatever it is asked for.
inline constexpr int kMinimumPanelWidth = 120;
inline constexpr int kMinimumPanelHeight = 80;
// Room kept above a content rectangle for the title bar the window system adds, so it stays on a monitor.
inline constexpr int kTitleBarAllowance = 32;

// 1 to 24 user-perceived characters, each a letter or a number (by its base character) or "-".
bool isValidPanelName(std::string_view name);
// Begins with "/s/" and contains neither ".." nor "//".
bool isValidPanelPath(std::string_view path);

// The primary monitor: the one marked so, else the first; nothing without monitors.
std::optional<Monitor> primaryMonitor(const std::vector<Monitor>& monitors);
// Page coordinates to the window system's, rounded to whole pixels; nothing when a number is not finite.
// Without monitors the primary monitor is taken as an empty rectangle at the origin.
std::optional<ScreenRect> toScreen(const PanelFrame& frame, const std::vector<Monitor>& monitors);
PanelFrame fromScreen(const ScreenRect& rect, const std::vector<Monitor>& monitors);
// A rectangle that keeps the window usable and reachable: sizes at least the minimum, and when the
// rectangle (with `titleAllowance` pixels above it) is not wholly on the monitors' work areas, moved and
// shrunk onto the work area it overlaps most, or the nearest one.
ScreenRect keepReachable(ScreenRect rect, const std::vector<Monitor>& monitors, int titleAllowance = 0);

// Fails with BridgeError "Bad panel address" for a name or path outside the rules.
void openPanel(const std::string& name, const std::string& path, const std::optional<PanelFrame>& frame,
               bool fullscreen, MacHub& hub);
nlohmann::json panelLayout(MacHub& hub);
nlohmann::json windowInfo(const std::string& name, const PanelWindow& window,
                          const std::vector<Monitor>& monitors);

}  // namespace lw
