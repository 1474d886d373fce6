#pragma once
// The tray menu, as plain data built from the hub's state: the platform draws it and binds each item to
// the app action of the same name.
#include <string>
#include <vector>

#include "importer/drive_scan.h"

namespace lw {

class MacHub;

struct MenuItem {
  enum class Kind { Button, Check, Separator };
  Kind kind = Kind::Button;
  std::string label;
  std::string action;  // app action name; empty for a separator
  bool checked = false;
  bool operator==(const MenuItem&) const = default;
};

// App actions behind the menu (and behind the window's commands of the same names).
namespace menu_action {
inline constexpr const char* kShowMain = "show-main";
inline constexpr const char* kImport = "import";
inline constexpr const char* kOpenUploads = "open-uploads";
inline constexpr const char* kWatch = "watch";
inline constexpr const char* kOpenAtLogin = "open-at-login";
inline constexpr const char* kUploadOnMetered = "upload-on-metered";
inline constexpr const char* kQuit = "quit";
// The window's own, in its primary menu only.
inline constexpr const char* kShortcuts = "shortcuts";
inline constexpr const char* kAbout = "about";
}  // namespace menu_action

struct MenuState {
  const std::vector<DriveScan>& pending;
  const std::string& statusLine;
  bool watch;
  bool openAtLogin;
  bool uploadOnMetered = false;
};

// Top to bottom; the first item only while scans are pending.
std::vector<MenuItem> menuBarContent(const MenuState& state);
std::vector<MenuItem> menuBarContent(const MacHub& hub, const std::string& statusLine);

// The main window's primary menu, so the app is whole where no tray shows it: the tray's items that act
// inside the window (not the ones that only bring it forward), then the window's own, Quit last.
// Separators part it into sections.
std::vector<MenuItem> windowMenuContent(const MenuState& state);
std::vector<MenuItem> windowMenuContent(const MacHub& hub, const std::string& statusLine);

// "Import from <label>… (<n> files)" for the first pending scan.
std::string pendingImportLabel(const DriveScan& scan);

}  // namespace lw
