#pragma once
#include <optional>
#include <string>

namespace lw {

class HostInfo {
 public:
  virtual ~HostInfo() = default;
  // The computer's user-visible name, when there is one.
  virtual std::optional<std::string> deviceName() const = 0;
};

}  // namespace lw
