#pragma once
#include <string>

namespace lw {

// The desktop's file manager and default applications. Failures are absorbed: there is nothing to report.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // Hands `url` to the user's default application for it (the default browser for http and https).
  virtual void openURL(const std::string& url) = 0;
  // Shows `path` selected in the file manager, or opens the folder when that cannot be done.
  virtual void revealFolder(const std::string& path) = 0;
};

}  // namespace lw
