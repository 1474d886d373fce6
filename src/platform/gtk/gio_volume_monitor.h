#pragma once
// PLACEHOLDER until the GIO volume adapters land.
#include "platform/volume_monitor.h"

namespace lw::gtk {

class GioVolumeMonitor final : public VolumeMonitor {
 public:
  void subscribe(std::function<void(const std::string&)>) override {}
};

class LinuxVolumeIdentity final : public VolumeIdentity {
 public:
  std::optional<std::string> volumeUUID(const std::string&) override { return std::nullopt; }
};

}  // namespace lw::gtk
