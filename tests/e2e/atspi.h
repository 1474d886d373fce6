#pragma once
// The app's windows as assistive technology reads and drives them, through AT-SPI: the same under X11 and
// Wayland, where X11 tools reach nothing. Needs the accessibility bus (Harness::useAccessibility; always on
// under Wayland). Everything goes through one tool, lw_atspi (atspi_tool.cpp).
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace lw::e2e::atspi {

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
// The names of the buttons in the page the window shows, as screen readers read them, in document order;
// nothing when it shows no page.
std::vector<std::string> pageButtons(Harness& h, const std::string& window);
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

// The app's node and its native widgets below it, as screen readers get them: {"role", "name",
// "description", "states", "actions", "children"} per node. Waits (bounded) for the app to register.
Json accessibleTree(Harness& h);
// Every node of `tree`, depth first, that satisfies `match`.
std::vector<Json> findAccessible(const Json& tree, const std::function<bool(const Json&)>& match);
bool hasState(const Json& node, const std::string& state);

// Where a node is looked for: inside the first showing node with this role and name.
struct Within {
  std::string role, name;
};

// Does `action` ("click", "activate", …) on the first showing node with this role and name (inside
// `within`, if given); waits (bounded) for such a node to show, and fails the test (throws) when none does.
void actOnAccessible(Harness& h, const std::string& role, const std::string& name, const std::string& action,
                     const std::optional<Within>& within = std::nullopt);

}  // namespace lw::e2e::atspi
