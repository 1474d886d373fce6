#pragma once
#include <optional>
#include <string>

namespace lw {

// The user's credential store, holding one secret for the app. Each call reports success.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual bool store(const std::string& secret) = 0;
  virtual bool clear() = 0;
  virtual std::optional<std::string> lookup() = 0;
};

}  // namespace lw
