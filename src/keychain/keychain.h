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

}  // namespace plovrin::keychain
