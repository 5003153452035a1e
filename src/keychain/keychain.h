#pragma once
// Secrets by key in the desktop's Secret Service (service "com.kestrano.plovrin",
// account = the key, passed through unchanged). A missing entry is not an error:
// `get` answers nullopt and `remove` succeeds.
#include <optional>
#include <string>

#include "framework/host.h"

namespace plovrin::keychain {

// Each completes through `done` once the Secret Service has answered.

// keychain_get: the stored text, or nullopt when there is no entry.
void get(Done<std::optional<std::string>> done, std::string key);

// keychain_save: creates the entry or replaces its secret.
void save(Done<void> done, std::string key, std::string value);

// keychain_delete: removes the entry; a missing entry is removed successfully.
void remove(Done<void> done, std::string key);

// The account commands keep a secret in the Secret Service when the session
// bus has one, and else in the user's private file (private_file.h): for a
// secret that must outlast the run on a desktop without a keychain. Each
// answer names where the secret is kept: "keychain" or "file".

// account_secret_get: {"value": text or null, "store"}. The file's entry
// when it has one, else the keychain's.
void account_get(Done<Json> done, std::string key);

// account_secret_save: {"store"}. Saved in the keychain, the key leaves the
// file. A Secret Service that does not answer in time counts as none (the
// file keeps the key, and the service is not asked again this run); one that
// refuses (a locked keyring) fails the call.
void account_save(Done<Json> done, std::string key, std::string value);

// account_secret_delete: removes the key from both.
void account_delete(Done<void> done, std::string key);

}  // namespace plovrin::keychain
