#pragma once
// PLACEHOLDER until the libsecret adapter lands: stores nothing.
#include "platform/credential_store.h"

namespace lw::gtk {

class SecretCredentialStore final : public CredentialStore {
 public:
  bool store(const std::string&) override { return false; }
  bool clear() override { return false; }
  std::optional<std::string> lookup() override { return std::nullopt; }
};

}  // namespace lw::gtk
