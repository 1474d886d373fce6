#include "importer/chooser_start.h"

namespace lw {

std::string chooserStartFolder(const std::string& user, const std::string& home,
                               const std::vector<std::string>& mountPoints) {
  if (!user.empty() && user.find('/') == std::string::npos) {
    // udisks mounts under /run/media/USER on most systems and under /media/USER on Debian and Ubuntu.
    for (const std::string& parent : {"/run/media/" + user, "/media/" + user}) {
      for (const auto& point : mountPoints)
        if (point.size() > parent.size() + 1 && point.starts_with(parent + "/")) return parent;
    }
  }
  return home;
}

}  // namespace lw
