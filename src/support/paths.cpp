/*
 * Trims and splits paths purely as text, without touching the file system.
 */
#include "support/paths.h"

namespace lw {

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string lastPathComponent(const std::string& path) {
  const std::string trimmed = withoutTrailingSlashes(path);
  // The root has nothing after its slash, so the split below would return an empty name.
  if (trimmed == "/") return trimmed;
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace lw
