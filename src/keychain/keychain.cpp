#include "keychain/keychain.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string_view>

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

// A secret kept in the file names the file, which the page tells the user.
Json answer(std::optional<std::string> value, const char* store) {
  Json out{{"value", value ? Json(*value) : Json(nullptr)}, {"store", store}};
  if (std::string_view(store) == "file") out["path"] = private_file::path().string();
  return out;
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

// Runs `fn` on the keychain's thread, which owns the private file, with the
// file's lock held until `fn` returns. While another process holds it (a
// write takes it for a moment) the lock is tried again a little later,
// leaving the thread free, for at most about 10 s (the Secret Service's
// deadline): the holder may have a queue of its own writes to finish.
void with_file(std::function<void(Result<const private_file::Lock*>)> fn, int tries = 0) {
  constexpr auto kRetry = std::chrono::milliseconds(20);
  constexpr int kTries = 500;
  secret_service::on_thread(
      [fn, tries] {
        auto lock = private_file::try_lock();
        if (!lock) return fn(fail(lock.error()));
        if (*lock) return fn(&**lock);
        if (tries >= kTries)
          return fn(fail("another program kept " + private_file::path().string() + " locked"));
        with_file(fn, tries + 1);
      },
      tries == 0 ? std::chrono::milliseconds(0) : kRetry);
}

std::string set_aside_text(const std::filesystem::path& aside) {
  return private_file::path().string() + " could not be read; it was kept as " + aside.string() +
         " and a new file was begun";
}

}  // namespace

// The file is read first: a key is in the file only while no keychain took
// it (saved in the keychain, it leaves the file), so a copy there is the
// newest, and a keyring that does not answer costs no wait.
void account_get(Done<Json> done, std::string key) {
  if (auto checked = check_key(key); !checked) return done(fail(checked.error()));
  with_file([done, key](Result<const private_file::Lock*> lock) {
    if (!lock) return done(fail("Failed to get: " + lock.error()));
    auto kept = private_file::read(**lock, key);
    if (!kept) return done(fail("Failed to get: " + kept.error()));
    // Said once, by the call that met it; the next one reads the new file.
    if (kept->set_aside) return done(fail("Failed to get: " + set_aside_text(*kept->set_aside)));
    if (kept->value) return done(answer(kept->value, "file"));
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
  });
}

void account_save(Done<Json> done, std::string key, std::string value) {
  if (auto checked = check_key(key); !checked) return done(fail(checked.error()));
  auto to_file = [done, key, value] {
    with_file([done, key, value](Result<const private_file::Lock*> lock) {
      if (!lock) return done(fail("Failed to save: " + lock.error()));
      auto written = private_file::write(**lock, key, value);
      if (!written) return done(fail("Failed to save: " + written.error()));
      Json stored{{"store", "file"}, {"path", private_file::path().string()}};
      if (written->set_aside) stored["setAside"] = set_aside_text(*written->set_aside);
      done(std::move(stored));
    });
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
          with_file([done, key](Result<const private_file::Lock*> lock) {
            auto erased = lock ? private_file::erase(**lock, key) : fail(lock.error());
            if (!erased)
              return done(fail("Failed to save: saved in the keychain, but " + erased.error()));
            done(Json{{"store", "keychain"}});
          });
        });
      },
      to_file);
}

void account_delete(Done<void> done, std::string key) {
  if (auto checked = check_key(key); !checked) return done(checked);
  auto erase_file = [done, key](std::optional<std::string> keychain_error) {
    with_file([done, key, keychain_error](Result<const private_file::Lock*> lock) {
      auto erased = lock ? private_file::erase(**lock, key) : fail(lock.error());
      if (!erased) return done(fail("Failed to delete: " + erased.error()));
      if (keychain_error) return done(fail("Failed to delete: " + *keychain_error));
      done({});
    });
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
