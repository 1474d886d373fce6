#pragma once
// PLACEHOLDER until the folder chooser adapter lands.
#include <gtk/gtk.h>

#include "platform/folder_picker.h"

namespace lw::gtk {

class NativeFolderPicker final : public FolderPicker {
 public:
  explicit NativeFolderPicker(GtkApplication* app) : app_(app) {}
  Task<std::optional<std::string>> pickFolder(FolderPickRequest) override { co_return std::nullopt; }

 private:
  GtkApplication* app_;
};

}  // namespace lw::gtk
