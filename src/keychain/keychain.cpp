#include "keychain/keychain.h"

#include "keychain/secret_service.h"

namespace plovrin::keychain {
namespace {

// The store addresses entries by C strings: an empty account names no entry,
// and one with a NUL in it would silently name a shorter one.
Result<void> check_key(const std::string& key) {
  if (key.empty()) return fail("Keyring error: the key is empty");
  if (key.find('\0') != std::string::npos)
    return fail("Keyring error: the key contains a NUL character");
  return {};
}

}  // namespace

void get(Done<std::optional<std::string>> done, std::string key) {
  if (auto checked = check_key(key); !checked) return done(fail(checked.error()));
  secret_service::lookup(key, [done](Result<std::optional<std::string>> secret) {
    if (!secret) return done(fail("Failed to get: " + secret.error()));
    done(std::move(secret));
  });
}

void save(Done<void> done, std::string key, std::string value) {
  if (auto checked = check_key(key); !checked) return done(checked);
  secret_service::store(key, value, [done](Result<void> stored) {
    if (!stored) return done(fail("Failed to save: " + stored.error()));
    done({});
  });
}

void remove(Done<void> done, std::string key) {
  if (auto checked = check_key(key); !checked) return done(checked);
  secret_service::clear(key, [done](Result<void> cleared) {
    if (!cleared) return done(fail("Failed to delete: " + cleared.error()));
    done({});
  });
}

}  // namespace plovrin::keychain
