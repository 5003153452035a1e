#include "keychain/keychain.h"

#include <atomic>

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

// Set once the Secret Service has let an account call run into its deadline
// (a keyring the bus starts and that never answers): for the rest of the run
// the account commands do without it rather than wait again.
std::atomic<bool> unanswered{false};

// Runs `with_keychain` when the bus has a Secret Service, else `without`. A
// bus that does not answer counts as none: the secret must still be kept.
void by_presence(std::function<void()> with_keychain, std::function<void()> without) {
  if (unanswered) return without();
  secret_service::presence([with_keychain, without](Result<bool> present) {
    if (present && *present)
      with_keychain();
    else
      without();
  });
}

// True when `error` says the service did not answer, and remembers it.
bool gave_up(const std::string& error) {
  if (!secret_service::is_unanswered(error)) return false;
  unanswered = true;
  return true;
}

}  // namespace

// The file is read first: a key is in the file only while no keychain took
// it (saved in the keychain, it leaves the file), so a copy there is the
// newest, and a keyring that does not answer costs no wait.
void account_get(Done<Json> done, std::string key) {
  if (auto checked = check_key(key); !checked) return done(fail(checked.error()));
  auto kept = private_file::read(key);
  if (!kept) return done(fail("Failed to get: " + kept.error()));
  if (*kept) return done(answer(*kept, "file"));
  by_presence(
      [done, key] {
        secret_service::lookup(key, [done](Result<std::optional<std::string>> got) {
          if (!got) {
            gave_up(got.error());
            // Not "no entry": the keychain may hold it and be slow today.
            return done(fail("Failed to get: " + got.error()));
          }
          done(answer(*got, "keychain"));
        });
      },
      [done] { done(answer(std::nullopt, "file")); });
}

void account_save(Done<Json> done, std::string key, std::string value) {
  if (auto checked = check_key(key); !checked) return done(fail(checked.error()));
  auto to_file = [done, key, value] {
    if (auto written = private_file::write(key, value); !written)
      return done(fail("Failed to save: " + written.error()));
    done(Json{{"store", "file"}});
  };
  by_presence(
      [done, key, value, to_file] {
        secret_service::store(key, value, [done, key, to_file](Result<void> stored) {
          if (!stored) {
            // A keyring that never answers is no keychain; a refusal (locked,
            // dismissed) is the user's answer and is reported.
            if (gave_up(stored.error())) return to_file();
            return done(fail("Failed to save: " + stored.error()));
          }
          // Moved: no copy stays in the file.
          if (auto erased = private_file::erase(key); !erased)
            return done(fail("Failed to save: saved in the keychain, but " + erased.error()));
          done(Json{{"store", "keychain"}});
        });
      },
      to_file);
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
          if (!cleared && gave_up(cleared.error())) return erase_file(std::nullopt);
          erase_file(cleared ? std::nullopt : std::optional<std::string>(cleared.error()));
        });
      },
      [erase_file] { erase_file(std::nullopt); });
}

}  // namespace plovrin::keychain
