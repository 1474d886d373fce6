#pragma once
// The GtkApplication and its windows, as the hub sees them.
#include <gtk/gtk.h>

#include "platform/app_shell.h"

namespace lw::gtk {

class GtkAppShell final : public AppShell {
 public:
  explicit GtkAppShell(GtkApplication* app) : app_(app) {}
  void activate() override;
  bool isActive() const override;
  std::vector<std::shared_ptr<AppWindow>> windows() const override;

 private:
  GtkApplication* app_;
};

// Shown (mapped) and not iconified.
bool windowIsVisible(GtkWindow* window);

}  // namespace lw::gtk
