#pragma once
// The launcher icon's badge as the LauncherEntry signal (com.canonical.Unity.LauncherEntry Update on
// the app's desktop file), which docks and task managers listen for; nobody listening is fine.
#include <gio/gio.h>

#include "platform/launcher_entry.h"

namespace lw::gtk {

class LauncherEntrySignal final : public LauncherEntry {
 public:
  explicit LauncherEntrySignal(GApplication* app) : app_(app) {}
  void update(const LauncherBadge& badge) override;

 private:
  GApplication* app_;
};

}  // namespace lw::gtk
