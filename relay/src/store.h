#pragma once
// Durable state of the relay: users, refresh tokens, hook tokens and events.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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

class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);

  Result<void> create_user(const std::string& uid, std::int64_t now);
  Result<void> add_refresh_token(const std::string& hash, const std::string& uid, std::int64_t now);
  Result<std::optional<std::string>> refresh_token_owner(const std::string& hash);

  // Counts of the user's tokens: unrevoked ones, and all ever issued.
  Result<std::int64_t> active_token_count(const std::string& uid);
  Result<std::int64_t> issued_token_count(const std::string& uid);
  Result<void> add_hook_token(const std::string& uid, const HookToken& token);
  Result<std::vector<HookToken>> hook_tokens(const std::string& uid);  // newest first
  // False when the token is not one of the user's unrevoked tokens.
  Result<bool> revoke_hook_token(const std::string& uid, const std::string& token,
                                 std::int64_t now);
  // The owner of an unrevoked hook token.
  Result<std::optional<std::string>> hook_token_owner(const std::string& token);

  // Stores the event and marks the token used, both or neither.
  Result<void> add_event(const std::string& uid, const std::string& token, const HookEvent& event);
  Result<std::vector<HookEvent>> newest_events(const std::string& uid, int limit);

 private:
  explicit Store(DbHandle db) : db_(std::move(db)) {}
  Result<void> prepare_all();
  Result<void> exec(const char* sql);
  Error error(const char* what) const;

  DbHandle db_;
  StmtHandle insert_user_, insert_refresh_, select_refresh_, count_active_, count_issued_,
      insert_token_, select_tokens_, revoke_token_, select_owner_, insert_event_, touch_token_,
      select_events_, begin_, commit_, rollback_;
};

}  // namespace relay
