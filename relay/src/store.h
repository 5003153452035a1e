#pragma once
// Durable state of the relay: users, refresh tokens, hook tokens and events.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "result.h"
#include "sqlite.h"

namespace relay {

struct HookToken {
  std::string token;
  std::string name;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used_at;
};

struct HookEvent {
  std::string id;
  std::string event;
  std::string payload_json;  // the posted object, as compact JSON text
  std::int64_t received_at = 0;
};

// What presenting a refresh token came to.
struct RefreshUse {
  enum Kind {
    kRotated,  // valid: `uid`'s new token is stored, this one lasts until that is used
    kUnknown,  // never issued
    kRevoked,  // revoked, or replaced before it was ever used
    kReused,   // its successor was used already: someone else holds a copy, so
               // every refresh token of `uid` is revoked now
  } kind;
  std::string uid;
};

struct NewEvent {
  std::string uid, token;
  HookEvent event;
};

// What the relay keeps of the events, however much is posted: the newest
// `per_user` of each user, and at most `total_bytes` of payload in all (the
// oldest events of anyone go first).
struct Retention {
  std::int64_t per_user = 1000;
  std::int64_t total_bytes = std::int64_t{64} << 20;
};

// Safe to use from several threads: calls are serialised on one connection,
// which SQLite runs faster than several contending ones.
class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& file,
                                             Retention retention = {});

  Result<void> create_user(const std::string& uid, std::int64_t now);
  Result<bool> user_exists(const std::string& uid);
  Result<void> add_refresh_token(const std::string& hash, const std::string& uid, std::int64_t now);
  // Rotation: the presented token is exchanged for `next_hash`, and stays
  // good until the new one is first used (so a lost answer loses nothing);
  // using the new one revokes it, and any successor never used is dropped.
  Result<RefreshUse> use_refresh_token(const std::string& hash, const std::string& next_hash,
                                       std::int64_t now);
  // Revokes every refresh token of the user that `hash` belongs to, when
  // `hash` is one of its live tokens; a retired or unknown one changes nothing.
  Result<void> revoke_refresh_tokens(const std::string& hash, std::int64_t now);
  // Revokes every refresh token of `uid`.
  Result<void> revoke_user_refresh_tokens(const std::string& uid, std::int64_t now);

  // Counts of the user's tokens: unrevoked ones, and all ever issued.
  Result<std::int64_t> active_token_count(const std::string& uid);
  Result<std::int64_t> issued_token_count(const std::string& uid);
  Result<void> add_hook_token(const std::string& uid, const HookToken& token);
  Result<std::vector<HookToken>> hook_tokens(const std::string& uid);  // newest first
  // False when the token is not one of the user's unrevoked tokens.
  Result<bool> revoke_hook_token(const std::string& uid, const std::string& token,
                                 std::int64_t now);
  // The owner of an unrevoked hook token. Every hook post asks this, so
  // answers are kept in memory until the token is revoked.
  Result<std::optional<std::string>> hook_token_owner(const std::string& token);

  // Stores the events and marks their tokens used, all or nothing; then drops
  // what the retention no longer keeps.
  Result<void> add_events(const std::vector<NewEvent>& events);
  // Payload bytes of the events kept.
  std::int64_t stored_bytes();
  Result<std::vector<HookEvent>> newest_events(const std::string& uid, int limit);

 private:
  Store(DbHandle db, Retention retention) : db_(std::move(db)), retention_(retention) {}
  Result<void> prepare_all();
  Result<void> exec(const char* sql);
  Result<void> migrate();
  Error error(const char* what) const;
  bool trim(StmtHandle& stmt, const std::string* uid, std::int64_t keep_or_batch);

  std::mutex mu_;  // the connection and its statements
  DbHandle db_;
  Retention retention_;
  std::int64_t stored_bytes_ = 0;  // of the events table's payloads, kept with it
  // Filled and emptied only while mu_ is held too, so a revoke can never be
  // undone by a lookup that read the token just before it.
  std::mutex owners_mu_;
  std::unordered_map<std::string, std::string> owners_;
  StmtHandle select_user_, insert_user_, insert_refresh_, select_refresh_, insert_successor_,
      retire_parent_, drop_successors_, revoke_user_refresh_, count_active_, count_issued_,
      insert_token_, select_tokens_, revoke_token_, select_owner_, insert_event_, touch_token_,
      select_events_, trim_user_, trim_oldest_, begin_, commit_, rollback_;
};

}  // namespace relay
