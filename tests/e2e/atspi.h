#pragma once
// The app's windows as assistive technology reads and drives them, through AT-SPI: the same under X11 and
// Wayland, where X11 tools reach nothing. Needs the accessibility bus (Harness::useAccessibility; always on
// under Wayland).
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lw::e2e {

class Harness;

namespace atspi {

struct Window {
  std::string name;  // the title
  std::string role;  // "frame", "dialog", "alert"…
  bool active = false;
  bool showing = false;
};

// The app's top-level windows, shown or not.
std::vector<Window> windows(Harness& h);
std::optional<Window> window(Harness& h, const std::string& name);
// Waits until the window named `name` exists and satisfies `match`; fails the test (throws) on timeout.
Window waitWindow(Harness& h, const std::string& name, const std::function<bool(const Window&)>& match,
                  const std::string& what);
// The size of the view of the page the window shows (its viewport); nothing when it shows none.
std::optional<std::pair<int, int>> pageSize(Harness& h, const std::string& window);
// Waits until no window named `name` shows (a hidden window may also leave the list); fails on timeout.
void waitHidden(Harness& h, const std::string& name);
// The default action of the showing button named `button` in the window named `window` ("" for any),
// retried until one is there; fails the test (throws) on timeout.
void press(Harness& h, const std::string& window, const std::string& button);
// The default action of the first link or button in the page the window shows: a click, as the page sees
// it (a user's gesture); retried until there is one, fails the test (throws) on timeout.
void pressInPage(Harness& h, const std::string& window);
// Replaces the text of the first showing editable field of the window; fails on timeout.
void setText(Harness& h, const std::string& window, const std::string& text);
// The accessible tree of the native widgets, for failure messages.
std::string tree(Harness& h);

}  // namespace atspi
}  // namespace lw::e2e
