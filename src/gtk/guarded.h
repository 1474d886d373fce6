#pragma once
// Runs the body of a C callback (a GAction, a menu item, a signal): nothing may escape into C frames.
#include "support/log.h"

namespace lw::gtk {

template <typename F>
void guarded(F&& fn) {
  try {
    fn();
  } catch (...) {
    // The callback simply does nothing more.
    log::caught(log::Level::warning, "a desktop action");
  }
}

}  // namespace lw::gtk
