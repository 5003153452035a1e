#pragma once
// The Secret Service entries of this application, addressed by account. Errors
// carry the service's own description, without a prefix. Every call returns at
// once and completes `done` later from the keychain's own thread, and every
// call is bounded in time: a service that does not answer (a prompt nobody
// sees, a bus that never replies) ends in an error instead of a hang.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace plovrin::keychain::secret_service {

inline constexpr const char* kService = "com.kestrano.plovrin";

// The secret of (kService, account); nullopt when there is no entry.
void lookup(const std::string& account,
            std::function<void(Result<std::optional<std::string>>)> done);

// Writes the secret, replacing an existing one.
void store(const std::string& account, const std::string& secret,
           std::function<void(Result<void>)> done);

// Deletes every entry of (kService, account); none is not an error.
void clear(const std::string& account, std::function<void(Result<void>)> done);

// Whether the session bus has a Secret Service: running, or one the bus can
// start. False also when there is no session bus; an error when the bus
// does not answer in time.
void presence(std::function<void(Result<bool>)> done);

// Runs `fn` on the keychain's thread, after `delay`.
void on_thread(std::function<void()> fn,
               std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// Whether a call's error says the service did not answer within the deadline.
bool is_unanswered(const std::string& error);

}  // namespace plovrin::keychain::secret_service
