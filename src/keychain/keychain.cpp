#include "keychain/keychain.h"

#include "keychain/private_file.h"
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

namespace {

Json answer(std::optional<std::string> value, const char* store) {
  return Json{{"value", value ? Json(*value) : Json(nullptr)}, {"store", store}};
}

// Runs `with_keychain` when the bus has a Secret Service, else `without`. A
// bus that does not answer counts as none: the secret must still be kept.
void by_presence(std::function<void()> with_keychain, std::function<void()> without) {
  secret_service::presence([with_keychain, without](Result<bool> present) {
    if (present && *present)
      with_keychain();
    else
      without();
  });
}

}  // namespace

void account_get(Done<Json> done, std::string key) {
  if (auto checked = check_key(key); !checked) return done(fail(checked.error()));
  by_presence(
      [done, key] {
        secret_service::lookup(key, [done, key](Result<std::optional<std::string>> got) {
          if (got && *got) return done(answer(*got, "keychain"));
          auto kept = private_file::read(key);
          if (kept && *kept) return done(answer(*kept, "file"));
          if (!got) return done(fail("Failed to get: " + got.error()));
          done(answer(std::nullopt, "keychain"));
        });
      },
      [done, key] {
        auto kept = private_file::read(key);
        if (!kept) return done(fail("Failed to get: " + kept.error()));
        done(answer(*kept, "file"));
      });
}

void account_save(Done<Json> done, std::string key, std::string value) {
  if (auto checked = check_key(key); !checked) return done(fail(checked.error()));
  by_presence(
      [done, key, value] {
        secret_service::store(key, value, [done, key](Result<void> stored) {
          if (!stored) return done(fail("Failed to save: " + stored.error()));
          // Moved: no copy stays in the file.
          if (auto erased = private_file::erase(key); !erased)
            return done(fail("Failed to save: saved in the keychain, but " + erased.error()));
          done(Json{{"store", "keychain"}});
        });
      },
      [done, key, value] {
        if (auto written = private_file::write(key, value); !written)
          return done(fail("Failed to save: " + written.error()));
        done(Json{{"store", "file"}});
      });
}

void account_delete(Done<void> done, std::string key) {
  if (auto checked = check_key(key); !checked) return done(checked);
  auto erase_file = [done, key](std::optional<std::string> keychain_error) {
    if (auto erased = private_file::erase(key); !erased)
      return done(fail("Failed to delete: " + erased.error()));
    if (keychain_error) return done(fail("Failed to delete: " + *keychain_error));
    done({});
  };
  by_presence(
      [key, erase_file] {
        secret_service::clear(key, [erase_file](Result<void> cleared) {
          erase_file(cleared ? std::nullopt : std::optional<std::string>(cleared.error()));
        });
      },
      [erase_file] { erase_file(std::nullopt); });
}

}  // namespace plovrin::keychain
