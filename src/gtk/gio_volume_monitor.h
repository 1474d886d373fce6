#pragma once
// Mount notifications from GIO's volume monitor, and the filesystem UUID of a mounted volume.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/volume_monitor.h"

namespace lw::gtk {

class GioVolumeMonitor final : public VolumeMonitor {
 public:
  GioVolumeMonitor();
  ~GioVolumeMonitor() override;
  GioVolumeMonitor(const GioVolumeMonitor&) = delete;
  GioVolumeMonitor& operator=(const GioVolumeMonitor&) = delete;

  // Each subscriber gets the root path of every mount that has one, on the main loop.
  void subscribe(std::function<void(const std::string& rootPath)> onMounted) override;

 private:
  static void onMountAdded(GVolumeMonitor*, GMount* mount, gpointer self);

  GVolumeMonitor* monitor_ = nullptr;
  gulong handler_ = 0;
  std::vector<std::function<void(const std::string&)>> subscribers_;
};

// Finds the mount holding a path through /proc/self/mountinfo; for its UUID it then asks, in order:
// GIO's volume or mount UUID, the /dev/disk/by-uuid link to the mount's device, libblkid.
class LinuxVolumeIdentity final : public VolumeIdentity {
 public:
  LinuxVolumeIdentity() = default;
  std::optional<std::string> volumeUUID(const std::string& path) override;
  std::optional<VolumePlace> placeOnVolume(const std::string& path) override;
};

}  // namespace lw::gtk
