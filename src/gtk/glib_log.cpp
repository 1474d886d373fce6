#include "glib_log.h"

#include <glib.h>

#include "support/log.h"

namespace lw::gtk {

namespace {

// Info is GLib's "message" level, not its "info": GLib drops info lines unless G_MESSAGES_DEBUG asks for
// them, and the outcomes a bug report needs (uploads, scans, expected failures) must reach the journal
// without the user having set anything beforehand.
GLogLevelFlags glibLevel(log::Level level) {
  switch (level) {
    case log::Level::debug:
      return G_LOG_LEVEL_DEBUG;
    case log::Level::info:
      return G_LOG_LEVEL_MESSAGE;
    case log::Level::warning:
      break;
  }
  return G_LOG_LEVEL_WARNING;
}

void toGLib(log::Level level, const std::string& line) {
  // The identifier is what `journalctl -t` matches; GLib sets none of its own.
  g_log_structured("Lapwarden", glibLevel(level), "SYSLOG_IDENTIFIER", "lapwarden", "MESSAGE", "%s",
                   line.c_str());
}

}  // namespace

void routeLogToGLib() { log::setSink(toGLib); }

}  // namespace lw::gtk
