#pragma once
// The Secret Service entries of this application, addressed by account. Errors
// carry the service's own description, without a prefix. Every call is bounded
// in time: a service that does not answer (a prompt nobody sees, a bus that
// never replies) ends in an error instead of a hang.
#include <optional>
#include <string>

#include "framework/result.h"

namespace plovrin::keychain::secret_service {

inline constexpr const char* kService = "com.kestrano.plovrin";

// The secret of (kService, account); nullopt when there is no entry.
Result<std::optional<std::string>> lookup(const std::string& account);

// Writes the secret, replacing an existing one.
Result<void> store(const std::string& account, const std::string& secret);

// Deletes every entry of (kService, account); none is not an error.
Result<void> clear(const std::string& account);

}  // namespace plovrin::keychain::secret_service
