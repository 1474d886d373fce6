#pragma once
// The app's icon (named after the application id) for windows, the tray and notifications.
#include <optional>
#include <string>

namespace lw::gtk {

// The icon theme folder beside the executable (share/icons of the install layout or the build tree),
// when it has the app's icon.
std::optional<std::string> appIconThemeDir();
// Makes the icon findable by name and the default icon of every window.
void installAppIcon();

}  // namespace lw::gtk
