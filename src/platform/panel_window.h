#pragma once
// Extra windows that show one web view each, in the window system's own coordinates: origin at the top
// left of the whole virtual screen, y growing downward, whole pixels.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lw {

class WebView;

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct Monitor {
  ScreenRect geometry;
  ScreenRect workarea;  // the part not taken by the desktop's panels and docks
  bool primary = false;
};

class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  // The outer frame (title bar and borders included, shadows not), as the window system last reported it.
  // A window system that keeps positions from its clients (Wayland) reports only the size: the frame then
  // keeps the lower-left corner last asked for, so what was passed in reads back unchanged.
  virtual ScreenRect frame() const = 0;
  virtual bool isFullscreen() const = 0;
  // Moves and sizes the outer frame.
  virtual void setFrame(const ScreenRect& outer) = 0;
  // Shows the window, gives it the focus and brings it to the front.
  virtual void present() = 0;

  // The user closed the window. It is hidden, not destroyed: its owner lets it go.
  std::function<void()> onClose;
};

class PanelWindows {
 public:
  virtual ~PanelWindows() = default;
  // A new window, shown and in front, holding `view` with its content area at `contentArea`. The window
  // does not own the view: the view's owner outlives the window or takes the view out first.
  virtual std::unique_ptr<PanelWindow> create(WebView& view, const std::string& title,
                                              const ScreenRect& contentArea, bool fullscreen) = 0;
  // Every monitor; the first is the primary one when none is marked.
  virtual std::vector<Monitor> monitors() const = 0;
};

}  // namespace lw
