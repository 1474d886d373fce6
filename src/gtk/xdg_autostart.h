#pragma once
// Open at login through the desktop session's autostart folder:
// $XDG_CONFIG_HOME/autostart/<app id>.desktop, starting the running executable.
#include <string>

#include "platform/login_item.h"

namespace lw::gtk {

class XdgAutostart final : public LoginItem {
 public:
  // Writes the entry; when off it stays with Hidden=true, which also masks a system-wide entry of the
  // same name. Throws std::system_error when the entry cannot be written.
  void setRegistered(bool on) override;
  // Read back from the entry on every call: present, not hidden and not disabled for GNOME.
  bool enabled() const override;

  static std::string entryPath();
};

// One argument of an Exec line, quoted and escaped as the Desktop Entry format wants it in the file.
std::string desktopExecArgument(const std::string& argument);

}  // namespace lw::gtk
