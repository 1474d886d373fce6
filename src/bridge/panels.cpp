/*
 * Opens the page's named panels as windows of their own, keeps them on screen and reports where
 * they are. openPanel checks name and path, then reuses the window listed under that name or
 * creates one and lists it in webHosts(hub).panels, from which its close callback takes it out.
 * The page measures y upward from the primary monitor's bottom edge while the screen measures it
 * downward; toScreen and fromScreen convert between the two, and keepReachable then fits a screen
 * rectangle to the monitors.
 */
#include "bridge/panels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "bridge/command_table.h"
#include "bridge/web_host.h"
#include "bridge/web_hosts.h"
#include "hub/mac_hub.h"
#include "support/bridge_error.h"
#include "support/main_loop.h"
#include "support/unicode.h"

namespace lw {

namespace {

// Counted in grapheme clusters, not bytes, so an accented letter counts once.
constexpr std::size_t kMaximumNameLength = 24;
// Farther than any real screen reaches; keeps the pixel arithmetic inside int.
constexpr double kCoordinateLimit = 1e7;

const char* const kBadAddress = "Bad panel address";

int toPixels(double value) {
  // Clamped before rounding, because converting a double outside int's range is undefined.
  return static_cast<int>(std::llround(std::clamp(value, -kCoordinateLimit, kCoordinateLimit)));
}

// Wide arithmetic: sums of clamped values never overflow.
struct Box {
  // Right and bottom are exclusive: x 100 with width 50 gives right 150, so boxes that merely
  // touch share no area.
  long long left, top, right, bottom;
  explicit Box(const ScreenRect& r)
      : left(r.x),
        top(r.y),
        right(static_cast<long long>(r.x) + r.width),
        bottom(static_cast<long long>(r.y) + r.height) {}
  long long width() const { return right - left; }
  long long height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
};

long long overlapArea(const Box& a, const Box& b) {
  const long long w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const long long h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// Whether `box` lies wholly on the union of `areas` (which may overlap): every cell of the grid their
// edges make inside `box` must be covered by one of them.
bool coveredBy(const Box& box, const std::vector<Box>& areas) {
  // A window from x 1800 to 2000 across monitors that meet at 1920 gives the columns 1800-1920 and
  // 1920-2000. Each lies on one monitor, so the window counts as covered although neither monitor
  // holds it whole.
  std::vector<long long> xs{box.left, box.right}, ys{box.top, box.bottom};
  for (const auto& a : areas) {
    for (long long x : {a.left, a.right})
      if (x > box.left && x < box.right) xs.push_back(x);
    for (long long y : {a.top, a.bottom})
      if (y > box.top && y < box.bottom) ys.push_back(y);
  }
  std::sort(xs.begin(), xs.end());
  std::sort(ys.begin(), ys.end());
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    if (xs[i] == xs[i + 1]) continue;
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
      if (ys[j] == ys[j + 1]) continue;
      const bool covered = std::any_of(areas.begin(), areas.end(), [&](const Box& a) {
        // Testing whole cells is enough: the areas' edges were used as cuts, so none runs through
        // the inside of a cell.
        return a.left <= xs[i] && xs[i + 1] <= a.right && a.top <= ys[j] && ys[j + 1] <= a.bottom;
      });
      if (!covered) return false;
    }
  }
  return true;
}

long long distanceSquared(const Box& a, const Box& b) {
  // Between centres, doubled to stay in integers.
  const long long dx = (a.left + a.right) - (b.left + b.right);
  const long long dy = (a.top + a.bottom) - (b.top + b.bottom);
  // The doubling makes this four times the true square, which leaves comparisons between distances
  // unchanged.
  return dx * dx + dy * dy;
}

ScreenRect usableArea(const Monitor& monitor) {
  // A monitor that reports no work area is used in full.
  return monitor.workarea.width > 0 && monitor.workarea.height > 0 ? monitor.workarea : monitor.geometry;
}

std::vector<Monitor> monitorsOf(MacHub& hub) {
  auto* windows = hub.platform().panelWindows;
  return windows ? windows->monitors() : std::vector<Monitor>{};
}

}  // namespace

bool isValidPanelName(std::string_view name) {
  const std::size_t count = graphemeCount(name);
  if (count == 0 || count > kMaximumNameLength) return false;
  std::size_t start = 0;
  // Two successive prefixes differ by exactly one cluster. For "a-b" the prefixes end at 1, 2 and
  // 3, which yields "a", "-" and "b".
  for (std::size_t taken = 1; taken <= count; ++taken) {
    const std::size_t end = graphemePrefix(name, taken).size();
    const std::string_view cluster = name.substr(start, end - start);
    // A hyphen may stand anywhere; a space or other punctuation as a cluster refuses the whole
    // name.
    if (cluster != "-" && !startsWithLetterOrNumber(cluster)) return false;
    start = end;
  }
  return true;
}

bool isValidPanelPath(std::string_view path) {
  // Both patterns are refused wherever they occur, so "/s/a..b" fails as well.
  return path.starts_with("/s/") && path.find("..") == std::string_view::npos &&
         path.find("//") == std::string_view::npos;
}

std::optional<Monitor> primaryMonitor(const std::vector<Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  for (const auto& monitor : monitors)
    if (monitor.primary) return monitor;
  return monitors.front();
}

std::optional<ScreenRect> toScreen(const PanelFrame& frame, const std::vector<Monitor>& monitors) {
  // Must precede the conversion: NaN passes through a clamp unchanged and has no meaningful
  // integer value.
  for (double value : {frame.x, frame.y, frame.width, frame.height})
    if (!std::isfinite(value)) return std::nullopt;
  const ScreenRect primary = primaryMonitor(monitors).value_or(Monitor{}).geometry;
  // The page's y runs up from the primary monitor's bottom edge and names the rectangle's bottom.
  const double bottomEdge = static_cast<double>(primary.y) + primary.height;
  ScreenRect rect;
  rect.width = toPixels(frame.width);
  rect.height = toPixels(frame.height);
  rect.x = toPixels(primary.x + frame.x);
  // On a 1080-high primary monitor at y 0, a frame with y 100 and height 300 gets the screen top
  // 1080 - 100 - 300 = 680.
  rect.y = toPixels(bottomEdge - frame.y - frame.height);
  return rect;
}

PanelFrame fromScreen(const ScreenRect& rect, const std::vector<Monitor>& monitors) {
  const ScreenRect primary = primaryMonitor(monitors).value_or(Monitor{}).geometry;
  const double bottomEdge = static_cast<double>(primary.y) + primary.height;
  PanelFrame frame;
  frame.x = static_cast<double>(rect.x) - primary.x;
  // The reverse of toScreen: top 680 and height 300 on that monitor give 1080 - 980 = 100.
  frame.y = bottomEdge - (static_cast<double>(rect.y) + rect.height);
  frame.width = rect.width;
  frame.height = rect.height;
  return frame;
}

ScreenRect keepReachable(ScreenRect rect, const std::vector<Monitor>& monitors, int titleAllowance) {
  rect.width = std::max(rect.width, kMinimumPanelWidth);
  rect.height = std::max(rect.height, kMinimumPanelHeight);
  std::vector<Box> areas;
  for (const auto& monitor : monitors) {
    Box area(usableArea(monitor));
    if (!area.empty()) areas.push_back(area);
  }
  // With no monitor to fit to, just the minimum size is applied.
  if (areas.empty()) return rect;

  ScreenRect withTitle = rect;
  // The title strip above the rectangle must be on screen too. With an allowance of 30, a
  // rectangle at y 20 starts at -10 here and is moved down, though it would fit by itself.
  withTitle.y = rect.y - titleAllowance;
  withTitle.height = rect.height + titleAllowance;
  const Box window(withTitle);
  if (coveredBy(window, areas)) return rect;

  // Onto the work area it overlaps most; when it overlaps none, the nearest.
  const Box* target = &areas.front();
  long long bestOverlap = -1;
  for (const auto& area : areas) {
    const long long overlap = overlapArea(window, area);
    // Starting from -1 lets the first area win even with no overlap, and the strict comparison
    // keeps the earlier area on a tie.
    if (overlap > bestOverlap) {
      bestOverlap = overlap;
      target = &area;
    }
  }
  if (bestOverlap == 0) {
    for (const auto& area : areas)
      if (distanceSquared(window, area) < distanceSquared(window, *target)) target = &area;
  }
  // A rectangle wider than the area is cut to its width, which also keeps the clamp's lower bound
  // for `left` from passing its upper one.
  const long long width = std::min<long long>(rect.width, target->width());
  const long long height =
      std::max<long long>(1, std::min<long long>(rect.height, target->height() - titleAllowance));
  const long long left = std::clamp<long long>(rect.x, target->left, target->right - width);
  // The inner min keeps the bounds in order when the area is shorter than the title strip. With an
  // area from 0 to 20 and an allowance of 30, height becomes 1 and both bounds are 19. In an area
  // from 0 to 1080, a height of 2000 becomes 1050 and the top lands at 30.
  const long long top = std::clamp<long long>(
      rect.y, std::min(target->top + titleAllowance, target->bottom - height), target->bottom - height);
  return ScreenRect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(width),
                    static_cast<int>(height)};
}

void openPanel(const std::string& name, const std::string& path, const std::optional<PanelFrame>& frame,
               bool fullscreen, MacHub& hub) {
  // Name and path are checked before anything is touched, so a refused call leaves an open panel
  // as it was.
  if (!isValidPanelName(name)) throw BridgeError(kBadAddress);
  if (!isValidPanelPath(path)) throw BridgeError(kBadAddress);
  auto* windows = hub.platform().panelWindows;
  if (!windows) throw BridgeError("Panels are not available here");
  const auto monitors = windows->monitors();

  if (const auto it = webHosts(hub).panels.find(name); it != webHosts(hub).panels.end()) {
    auto& [window, host] = it->second;
    // An open panel is sent to the new path and brought forward instead of being doubled.
    // `fullscreen` has no effect here, and without a usable frame the window stays where it is.
    host->navigate(path);
    if (frame) {
      if (const auto outer = toScreen(*frame, monitors)) window->setFrame(keepReachable(*outer, monitors));
    }
    window->present();
    return;
  }

  auto host = std::make_unique<WebHost>(hub, path);
  std::optional<ScreenRect> content = frame ? toScreen(*frame, monitors) : std::nullopt;
  // Used when the frame is missing or holds NaN or infinity.
  if (!content) content = toScreen(kDefaultPanelFrame, monitors);
  const ScreenRect area = keepReachable(*content, monitors, kTitleBarAllowance);
  // The title in composed form: a name typed with a decomposed accent ("e" + U+0301) is then the title
  // people, window lists and scripts search for ("é"). The panel keeps its name as given.
  auto window = windows->create(host->web(), composedForm("Lapwarden \u00B7 " + name), area, fullscreen);
  // Taken before the window moves into the map; the callback compares this address but does not
  // dereference it.
  PanelWindow* identity = window.get();
  window->onClose = [life = hub.life(), hubPointer = &hub, name, identity] {
    // Must come first: once the hub is gone, `hubPointer` dangles.
    if (life.expired()) return;
    // Only this window's entry, and at once: a later open_panel of the name makes a fresh window.
    const auto it = webHosts(*hubPointer).panels.find(name);
    if (it == webHosts(*hubPointer).panels.end() || it->second.first.get() != identity) return;
    // Moved out before the erase, which would otherwise destroy the window, and this running
    // callback with it.
    auto closed = std::make_shared<WebHosts::Panel>(std::move(it->second));
    webHosts(*hubPointer).panels.erase(it);
    // The window and its view go on a later turn, outside the window system's callback that is running.
    mainLoop().post([closed] {});
  };
  webHosts(hub).panels[name] = WebHosts::Panel(std::move(window), std::move(host));
}

nlohmann::json windowInfo(const std::string& name, const PanelWindow& window,
                          const std::vector<Monitor>& monitors) {
  const PanelFrame frame = fromScreen(window.frame(), monitors);
  return {{"name", name},     {"x", frame.x},      {"y", frame.y},
          {"w", frame.width}, {"h", frame.height}, {"fullscreen", window.isFullscreen()}};
}

nlohmann::json panelLayout(MacHub& hub) {
  auto layout = nlohmann::json::array();
  const auto monitors = monitorsOf(hub);
  for (const auto& [name, panel] : webHosts(hub).panels)
    if (panel.first) layout.push_back(windowInfo(name, *panel.first, monitors));
  return layout;
}

namespace {

Task<CommandResult> openPanelCommand(Json args, MacHub& hub) {
  std::optional<PanelFrame> frame;
  const auto x = doubleArg(args, "x");
  const auto y = doubleArg(args, "y");
  const auto w = doubleArg(args, "w");
  const auto h = doubleArg(args, "h");
  // A frame needs all four numbers; with one missing, the call counts as having no frame.
  if (x && y && w && h) frame = PanelFrame{*x, *y, *w, *h};
  // A missing name or path becomes empty, which openPanel refuses with "Bad panel address".
  openPanel(stringArg(args, "name").value_or(""), stringArg(args, "path").value_or(""), frame,
            boolArg(args, "fullscreen").value_or(false), hub);
  co_return NoValue{};
}

Task<CommandResult> panelLayoutCommand(Json, MacHub& hub) { co_return panelLayout(hub); }

}  // namespace

void registerPanelCommands(CommandTable& table) {
  table.add("open_panel", openPanelCommand);
  table.add("panel_layout", panelLayoutCommand);
}

}  // namespace lw
