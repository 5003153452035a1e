#pragma once
// Secrets by key in the desktop's Secret Service (service "com.kestrano.plovrin",
// account = the key, passed through unchanged). A missing entry is not an error:
// `get` answers nullopt and `remove` succeeds.
#include <optional>
#include <string>

#include "framework/result.h"

namespace plovrin::keychain {

// keychain_get: the stored text, or nullopt when there is no entry.
Result<std::optional<std::string>> get(std::string key);

// keychain_save: creates the entry or replaces its secret.
Result<void> save(std::string key, std::string value);

// keychain_delete: removes the entry; a missing entry is removed successfully.
Result<void> remove(std::string key);

}  // namespace plovrin::keychain
