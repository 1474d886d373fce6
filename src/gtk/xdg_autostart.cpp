/*
 * Registers the running program to open at login by writing a desktop entry into the user's
 * autostart folder, and reads that entry back to tell whether it is on. Writing finds the
 * executable's path, escapes it for the Exec line and replaces the whole file. Reading parses the
 * file afresh each time, so no state is held between calls and edits made by other programs are
 * seen.
 */
#include "xdg_autostart.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/atomic_file.h"
#include "support/user_folders.h"

namespace lw::gtk {

namespace {

constexpr const char* kGroup = "Desktop Entry";

std::string runningExecutable() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts a long path short without an error, so a completely filled buffer counts as too
  // long; the longest path accepted is 4095 bytes.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size())
    throw std::system_error(n < 0 ? errno : ENAMETOOLONG, std::generic_category(), "readlink /proc/self/exe");
  path.resize(static_cast<std::size_t>(n));
  return path;
}

// Frees the key file on every return path of enabled().
struct KeyFile {
  GKeyFile* file = g_key_file_new();
  ~KeyFile() { g_key_file_unref(file); }
};

}  // namespace

std::string desktopExecArgument(const std::string& argument) {
  // Quoted as a whole, with ", `, $ and \ escaped inside the quotes and % doubled (field codes)...
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // ...and then written as a string value, whose own escapes apply on top.
  std::string value;
  for (const char c : quoted) {
    // Backslashes added by the quoting are doubled here: $ becomes \$ and then \\$, and a single
    // backslash in the argument ends up as four.
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string XdgAutostart::entryPath() { return configHome() + "/autostart/" LW_APP_ID ".desktop"; }

void XdgAutostart::setRegistered(bool on) {
  std::string entry = "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=Lapwarden\n";
  entry += "Exec=" + desktopExecArgument(runningExecutable()) + "\n";
  entry += "Terminal=false\n";
  entry += std::string("X-GNOME-Autostart-enabled=") + (on ? "true" : "false") + "\n";
  if (!on) entry += "Hidden=true\n";
  const std::string folder = configHome() + "/autostart";
  // The folder may not exist yet for a new user, and the entry cannot be written without it.
  if (!makeFolders(folder)) throw std::system_error(errno, std::generic_category(), "create " + folder);
  writeFileAtomically(entryPath(), entry, 0644);
}

bool XdgAutostart::enabled() const {
  KeyFile entry;
  if (!g_key_file_load_from_file(entry.file, entryPath().c_str(), G_KEY_FILE_NONE, nullptr)) return false;
  if (!g_key_file_has_group(entry.file, kGroup)) return false;
  GError* error = nullptr;
  const gboolean hidden = g_key_file_get_boolean(entry.file, kGroup, "Hidden", &error);
  // A missing or unreadable Hidden key arrives as an error and counts as not hidden. The error
  // must be cleared before the next call, since GLib wants it null on entry.
  if (error) {
    g_clear_error(&error);
  } else if (hidden) {
    return false;
  }
  const gboolean gnomeEnabled =
      g_key_file_get_boolean(entry.file, kGroup, "X-GNOME-Autostart-enabled", &error);
  // Without a usable GNOME key, the entry's presence is enough to count as enabled.
  if (error) {
    g_clear_error(&error);
    return true;
  }
  return gnomeEnabled;
}

}  // namespace lw::gtk
