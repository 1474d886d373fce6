#pragma once
// The login token in the Secret Service (libsecret, asynchronous calls on the main context), under the
// app's own schema. Where the Secret Service is absent or does not answer in time, the token goes to a
// file only the user can read: appDataFolder()/credentials/login-token (file 0600, folder 0700). That
// file, when present, is the newest word: a token saved there, or (empty) a clear the Secret Service
// did not confirm.
#include <chrono>
#include <memory>
#include <string>

#include "platform/credential_store.h"

namespace lw::gtk {

class SecretCredentialStore final : public CredentialStore {
 public:
  struct Deadlines {
    // One call to a Secret Service that shows no prompt: an absent one fails at once, a hung one is
    // given up on after this.
    std::chrono::milliseconds answer{5000};
    // A call whose keyring asks the user to unlock it: time for a person to answer.
    std::chrono::milliseconds prompt{std::chrono::minutes(5)};
  };

  SecretCredentialStore();
  explicit SecretCredentialStore(Deadlines deadlines);
  ~SecretCredentialStore() override;

  Task<bool> store(std::string secret) override;
  Task<bool> clear() override;
  Task<StoredSecret> lookup() override;

  // Where the token is kept when the Secret Service does not take it.
  static std::string fallbackFilePath();

  struct Connection;

 private:
  Deadlines deadlines_;
  // The opened Secret Service, shared with calls still in flight.
  std::shared_ptr<Connection> connection_;
};

}  // namespace lw::gtk
