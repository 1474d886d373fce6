#pragma once
// Runs the body of a C callback (a GAction, a menu item, a signal): nothing may escape into C frames.

namespace lw::gtk {

template <typename F>
void guarded(F&& fn) {
  try {
    fn();
  } catch (...) {
    // The callback simply does nothing more.
  }
}

}  // namespace lw::gtk
