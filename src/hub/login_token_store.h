#pragma once
// The page's login token: kept in the user's credential store, with login.json read only as a fallback.
#include <optional>
#include <string>

#include "platform/credential_store.h"

namespace lw {

// The longest token kept, in user-perceived characters.
inline constexpr std::size_t kMaxLoginTokenLength = 300;

// Stores a token of 1 to kMaxLoginTokenLength characters; anything else clears the stored one.
// After a successful store or clear the token file is deleted. Never fails; ends when the store has
// answered.
Task<void> saveLoginToken(std::optional<std::string> token, CredentialStore& store);
// The stored token, else the token file's "token" string (unless the store says the token was cleared),
// else nothing. Never fails.
Task<std::optional<std::string>> loadLoginToken(CredentialStore& store);
// appDataFolder()/login.json
std::string loginTokenFilePath();

}  // namespace lw
