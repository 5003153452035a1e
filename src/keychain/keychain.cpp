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

Result<std::optional<std::string>> get(std::string key) {
  if (auto checked = check_key(key); !checked) return fail(checked.error());
  auto secret = secret_service::lookup(key);
  if (!secret) return fail("Failed to get: " + secret.error());
  return secret;
}

Result<void> save(std::string key, std::string value) {
  if (auto checked = check_key(key); !checked) return checked;
  auto stored = secret_service::store(key, value);
  if (!stored) return fail("Failed to save: " + stored.error());
  return {};
}

Result<void> remove(std::string key) {
  if (auto checked = check_key(key); !checked) return checked;
  auto cleared = secret_service::clear(key);
  if (!cleared) return fail("Failed to delete: " + cleared.error());
  return {};
}

}  // namespace plovrin::keychain
