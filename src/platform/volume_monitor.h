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

// Where a path lies on its volume: the volume's mount point, and the path below it ("" for the
// mount point itself), both with symlinks resolved.
struct VolumePlace {
  std::string root;
  std::string relative;
};

class VolumeIdentity {
 public:
  virtual ~VolumeIdentity() = default;
  // The filesystem UUID of the volume holding `path`, when one can be found.
  virtual std::optional<std::string> volumeUUID(const std::string& path) = 0;
  // The place of `path` on the volume holding it, when the volume can be found.
  virtual std::optional<VolumePlace> placeOnVolume(const std::string& path) = 0;
};

}  // namespace lw
