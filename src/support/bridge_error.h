#pragma once
#include <stdexcept>
#include <string>

namespace lw {

// A failure whose message is exactly the text the page shows.
class BridgeError : public std::runtime_error {
 public:
  explicit BridgeError(std::string message) : std::runtime_error(message), message(std::move(message)) {}
  std::string message;
};

}  // namespace lw
