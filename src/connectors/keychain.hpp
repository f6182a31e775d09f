// Secrets in the user's keyring (the Secret Service): generic passwords under the
// application identifier as service, told apart by account name. A keyring that does not
// answer fails the call after a bounded wait instead of holding the command.
#pragma once

#include <optional>
#include <string>

namespace dkt::desktop {

inline constexpr const char* kPlaidSecretAccount = "plaid_secret";
inline constexpr const char* kSimplefinAccessUrlAccount = "simplefin_access_url";

// "plaid_item_<item id>".
std::string plaid_item_account(const std::string& item_id);

struct KeychainEntry {
  std::string service;
  std::string account;
};

// Throws CommandError "create keychain entry" for an account the keyring cannot name.
KeychainEntry keychain_entry(const std::string& account);

// The stored text, or nothing when there is no entry. Throws "create keychain entry" or
// "read keychain: <the keyring's reason>".
std::optional<std::string> keychain_read(const std::string& account);

// Creates the entry or replaces its secret. Throws "create keychain entry" or
// "write to OS keychain".
void keychain_write(const std::string& account, const std::string& secret);

// For a command about to spend a one-time token whose answer only the keyring can keep:
// stores and removes an entry of its own. Throws CommandError saying what is missing (a
// desktop keyring that is running and unlocked) when it cannot.
void keychain_require_writable();

// A missing entry counts as deleted. Throws "create keychain entry" or
// "delete keychain entry: <the keyring's reason>".
void keychain_delete(const std::string& account);

}  // namespace dkt::desktop
