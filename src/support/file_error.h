#pragma once
#include <stdexcept>
#include <system_error>

namespace lw {

// A file-system failure; what() is exactly the platform's description of `code` (strerror).
class FileError : public std::runtime_error {
 public:
  explicit FileError(int code) : std::runtime_error(std::generic_category().message(code)), code(code) {}
  int code;
};

}  // namespace lw
