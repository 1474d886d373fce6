#pragma once
#include <optional>
#include <string>

#include "support/task.h"

namespace lw {

struct FolderPickRequest {
  std::string message;      // shown as the chooser's title
  std::string acceptLabel;  // the confirm button
  std::optional<std::string> startFolder;
};

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // The chosen folder's absolute path, or nothing when the user cancelled.
  virtual Task<std::optional<std::string>> pickFolder(FolderPickRequest request) = 0;
};

}  // namespace lw
