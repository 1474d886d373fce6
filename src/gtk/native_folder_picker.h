#pragma once
// The folder chooser: GtkFileChooserNative, so a desktop portal answers it where one is in use.
#include <gtk/gtk.h>

#include "platform/folder_picker.h"

namespace lw::gtk {

class NativeFolderPicker final : public FolderPicker {
 public:
  explicit NativeFolderPicker(GtkApplication* app) : app_(app) {}
  // Modal for the app's active window, if any; resumes once, on the main loop, with the answer.
  Task<std::optional<std::string>> pickFolder(FolderPickRequest request) override;

 private:
  GtkApplication* app_;
};

}  // namespace lw::gtk
