#pragma once
// The default browser through GIO, the file manager over org.freedesktop.FileManager1.
#include <string>

#include "platform/workspace.h"

namespace lw::gtk {

class GioWorkspace final : public Workspace {
 public:
  // Never waits for the application started.
  void openURL(const std::string& url) override;
  // Asks the file manager asynchronously; when none answers, opens the folder with its default application.
  void revealFolder(const std::string& path) override;
};

}  // namespace lw::gtk
