#pragma once
// The login token in the Secret Service (libsecret), under the app's own schema. Where no Secret Service
// answers within its deadline, the token goes to a file only the user can read:
// appDataFolder()/credentials/login-token (file 0600, folder 0700). Lookups consult both places.
#include <glib.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/credential_store.h"

namespace lw::gtk {

class SecretCredentialStore final : public CredentialStore {
 public:
  SecretCredentialStore();
  // How long one Secret Service call may take before the store gives up on it.
  explicit SecretCredentialStore(std::chrono::milliseconds deadline);
  ~SecretCredentialStore() override;

  bool store(const std::string& secret) override;
  bool clear() override;
  std::optional<std::string> lookup() override;

  // Where the token is kept when no Secret Service answers.
  static std::string fallbackFilePath();

 private:
  struct Context {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
  };
  std::chrono::milliseconds deadline_;
  // Secret Service replies are dispatched here, never on the application's main context.
  std::unique_ptr<GMainContext, Context> context_;
};

}  // namespace lw::gtk
