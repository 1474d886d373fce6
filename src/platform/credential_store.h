#pragma once
// The user's credential store, holding one secret for the app. Every call answers later, on the main
// loop, once the store has answered (a keyring may first ask the user to unlock it); the main loop
// never waits for it.
#include <optional>
#include <string>

#include "support/task.h"

namespace lw {

// What a lookup found.
struct StoredSecret {
  std::optional<std::string> secret;
  // The secret was cleared but the store could not confirm it everywhere it may be kept: it counts as
  // gone, and nothing else may answer for it.
  bool cleared = false;

  bool operator==(const StoredSecret&) const = default;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Each reports whether the store took the step.
  virtual Task<bool> store(std::string secret) = 0;
  virtual Task<bool> clear() = 0;
  virtual Task<StoredSecret> lookup() = 0;
};

}  // namespace lw
