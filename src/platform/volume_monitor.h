#pragma once
#include <functional>
#include <optional>
#include <string>

namespace lw {

// Mount notifications, delivered on the main loop with the mount's root path.
class VolumeMonitor {
 public:
  virtual ~VolumeMonitor() = default;
  virtual void subscribe(std::function<void(const std::string& rootPath)> onMounted) = 0;
};

// The filesystem UUID of the volume holding `path`, when one can be found.
class VolumeIdentity {
 public:
  virtual ~VolumeIdentity() = default;
  virtual std::optional<std::string> volumeUUID(const std::string& path) = 0;
};

}  // namespace lw
