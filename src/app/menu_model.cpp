/*
 * Builds the tray menu and the window's primary menu as item lists from one state. The window's
 * menu is made by filtering the tray's, so an item added to the tray menu appears in the window
 * too unless its action is show-main. The overloads that take the hub only gather its current
 * values and pass them on.
 */
#include "app/menu_model.h"

#include <cstdio>

#include "hub/mac_hub.h"

namespace lw {

std::string pendingImportLabel(const DriveScan& scan) {
  char count[32];
  std::snprintf(count, sizeof count, "%lld", static_cast<long long>(scan.files.size()));
  return "Import from " + scan.label + "\u2026 (" + count + " files)";
}

std::vector<MenuItem> menuBarContent(const MenuState& state) {
  using Kind = MenuItem::Kind;
  std::vector<MenuItem> items;
  // Only the first pending scan gets an item, however many wait.
  if (!state.pending.empty())
    items.push_back({Kind::Button, pendingImportLabel(state.pending.front()), menu_action::kShowMain});
  items.push_back({Kind::Button, "Open Lapwarden", menu_action::kShowMain});
  items.push_back({Kind::Button, "Import from Drive or Folder\u2026", menu_action::kImport});
  items.push_back({Kind::Button, state.statusLine, menu_action::kOpenUploads});
  items.push_back({Kind::Separator, "", ""});
  items.push_back({Kind::Check, "Watch for logger cards", menu_action::kWatch, state.watch});
  items.push_back({Kind::Check, "Open at login", menu_action::kOpenAtLogin, state.openAtLogin});
  items.push_back(
      {Kind::Check, "Upload on metered connections", menu_action::kUploadOnMetered, state.uploadOnMetered});
  items.push_back({Kind::Separator, "", ""});
  items.push_back({Kind::Button, "Quit Lapwarden", menu_action::kQuit});
  return items;
}

std::vector<MenuItem> menuBarContent(const MacHub& hub, const std::string& statusLine) {
  // MenuState refers to the scans and the status line instead of copying them, so it is built
  // within the call and not kept.
  return menuBarContent(MenuState{hub.pending().get(), statusLine, hub.watch().get(), hub.openAtLogin().get(),
                                  hub.kept().uploadOnMetered()});
}

std::vector<MenuItem> windowMenuContent(const MenuState& state) {
  using Kind = MenuItem::Kind;
  std::vector<MenuItem> items;
  for (auto& item : menuBarContent(state)) {
    // This drops two kinds of item, "Open Lapwarden" and the pending import, since both carry
    // show-main.
    if (item.action == menu_action::kShowMain) continue;
    // The tray's last separator has already been copied, so the window's own items form a section
    // between it and the one added here, with Quit after that.
    if (item.action == menu_action::kQuit) {
      items.push_back({Kind::Button, "Keyboard Shortcuts", menu_action::kShortcuts});
      items.push_back({Kind::Button, "About Lapwarden", menu_action::kAbout});
      items.push_back({Kind::Separator, "", ""});
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<MenuItem> windowMenuContent(const MacHub& hub, const std::string& statusLine) {
  return windowMenuContent(MenuState{hub.pending().get(), statusLine, hub.watch().get(),
                                     hub.openAtLogin().get(), hub.kept().uploadOnMetered()});
}

}  // namespace lw
