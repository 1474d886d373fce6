#pragma once
// The computer's name: PRETTY_HOSTNAME from /etc/machine-info, else the host name.
#include <string>

#include "platform/host_info.h"

namespace lw::gtk {

class LinuxHostInfo final : public HostInfo {
 public:
  LinuxHostInfo();
  // Reads `machineInfoPath` instead of /etc/machine-info.
  explicit LinuxHostInfo(std::string machineInfoPath);
  std::optional<std::string> deviceName() const override;

 private:
  std::string machineInfoPath_;
};

// The value of `key` in an environment-style file (KEY=value lines with shell quoting), if present.
std::optional<std::string> envFileValue(const std::string& text, const std::string& key);

}  // namespace lw::gtk
