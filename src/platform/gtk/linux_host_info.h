#pragma once
// PLACEHOLDER until the host-info adapter lands.
#include "platform/host_info.h"

namespace lw::gtk {

class LinuxHostInfo final : public HostInfo {
 public:
  std::optional<std::string> deviceName() const override { return std::nullopt; }
};

}  // namespace lw::gtk
