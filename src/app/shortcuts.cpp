/*
 * Holds the windows' shortcut table and finds entries in it by action name.
 */
#include "app/shortcuts.h"

namespace lw {

const std::vector<Shortcut>& windowShortcuts() {
  // The page's own keys first (the Mac's, kept), then what Linux users reach for.
  static const std::vector<Shortcut> kShortcuts = {
      {"app.back", {"<Control>bracketleft", "<Alt>Left"}, "Back", "Also the mouse's back button", "Page"},
      {"app.reload", {"<Control>r", "F5"}, "Reload", "", "Page"},
      {"app.import", {"<Shift><Control>i"}, "Import from Drive or Folder\u2026", "", "Page"},
      {"win.primary-menu", {"F10"}, "Open the menu", "", "Application"},
      {"app.close-window",
       {"<Control>w"},
       "Close the window",
       "The main window hides; the app keeps running",
       "Application"},
      {"app.shortcuts", {"<Control>question"}, "Keyboard Shortcuts", "", "Application"},
      {"app.quit", {"<Control>q"}, "Quit Lapwarden", "", "Application"},
  };
  // The table is built on the first call and not changed afterwards, so this reference and the
  // pointers from shortcutFor stay valid until the program exits.
  return kShortcuts;
}

const Shortcut* shortcutFor(const std::string& action) {
  // The whole detailed name must match: "app.quit" finds its entry, plain "quit" gives nullptr.
  for (const auto& shortcut : windowShortcuts())
    if (shortcut.action == action) return &shortcut;
  return nullptr;
}

}  // namespace lw
