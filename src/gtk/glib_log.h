#pragma once
// Routes the app's log (support/log.h) to GLib's structured log under the domain "Lapwarden": the journal
// holds it (`journalctl --user -t lapwarden`), a terminal shows it, and G_MESSAGES_DEBUG=Lapwarden adds
// the debug lines.

namespace lw::gtk {

// Call once at start-up, before any background work.
void routeLogToGLib();

}  // namespace lw::gtk
