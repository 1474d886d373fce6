#pragma once
// The keyboard shortcuts of the windows: the app actions they trigger, in the toolkit's accelerator
// notation ("<Shift><Control>i"). One table feeds the key bindings, the tooltips and the shortcuts window.
#include <string>
#include <vector>

namespace lw {

struct Shortcut {
  std::string action;             // detailed action name, "app.back"
  std::vector<std::string> keys;  // every accelerator of the action
  std::string title;              // what it does, as the shortcuts window lists it
  std::string note;               // a second line there: another way to do it; may be empty
  std::string section;            // the shortcuts window's group
};

const std::vector<Shortcut>& windowShortcuts();
// The entry of `action`; nullptr when it has no shortcut.
const Shortcut* shortcutFor(const std::string& action);

}  // namespace lw
