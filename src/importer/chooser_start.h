#pragma once
// Where the folder chooser opens when the page names no folder: where the desktop mounts removable
// volumes, while one is mounted there, else the home folder.
#include <string>
#include <vector>

namespace lw {

// `mountPoints`: every mounted filesystem's mount point. `user`: the login name.
std::string chooserStartFolder(const std::string& user, const std::string& home,
                               const std::vector<std::string>& mountPoints);

}  // namespace lw
