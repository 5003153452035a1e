#include "store.h"

namespace relay {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  uid        TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  uid        TEXT NOT NULL REFERENCES users(uid),
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS hook_tokens (
  token        TEXT PRIMARY KEY,
  uid          TEXT NOT NULL REFERENCES users(uid),
  name         TEXT NOT NULL,
  created_at   INTEGER NOT NULL,
  last_used_at INTEGER,
  revoked_at   INTEGER
);
CREATE INDEX IF NOT EXISTS hook_tokens_by_user ON hook_tokens(uid, created_at);
CREATE TABLE IF NOT EXISTS events (
  seq         INTEGER PRIMARY KEY,
  id          TEXT NOT NULL UNIQUE,
  uid         TEXT NOT NULL REFERENCES users(uid),
  event       TEXT NOT NULL,
  payload     TEXT NOT NULL,
  received_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS events_by_user ON events(uid, received_at, seq);
PRAGMA user_version = 1;
)sql";

// Rowid breaks ties between rows created in the same millisecond, so
// "newest first" follows the order of arrival.
constexpr const char* kSelectTokens =
    "SELECT token, name, created_at, last_used_at FROM hook_tokens "
    "WHERE uid = ? AND revoked_at IS NULL ORDER BY created_at DESC, rowid DESC";
constexpr const char* kSelectEvents =
    "SELECT id, event, payload, received_at FROM events "
    "WHERE uid = ? ORDER BY received_at DESC, seq DESC LIMIT ?";

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK)
    return fail("cannot open " + file.string() + ": " +
                (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  std::unique_ptr<Store> store(new Store(std::move(db)));
  sqlite3_busy_timeout(store->db_.get(), 2000);
  // WAL with NORMAL sync survives a crash of the process; only a power loss
  // can take the last commits, which is fine for notifications.
  for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                          "PRAGMA foreign_keys = ON", kSchema}) {
    if (auto r = store->exec(sql); !r) return fail(r.error());
  }
  if (auto r = store->prepare_all(); !r) return fail(r.error());
  return store;
}

Result<void> Store::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    return fail("database: " + text);
  }
  return {};
}

Error Store::error(const char* what) const {
  return fail(std::string("database: ") + what + ": " + sqlite3_errmsg(db_.get()));
}

Result<void> Store::prepare_all() {
  struct Entry {
    StmtHandle* stmt;
    const char* sql;
  };
  const Entry entries[] = {
      {&insert_user_, "INSERT INTO users (uid, created_at) VALUES (?, ?)"},
      {&insert_refresh_,
       "INSERT INTO refresh_tokens (token_hash, uid, created_at) VALUES (?, ?, ?)"},
      {&select_refresh_, "SELECT uid FROM refresh_tokens WHERE token_hash = ?"},
      {&count_active_, "SELECT count(*) FROM hook_tokens WHERE uid = ? AND revoked_at IS NULL"},
      {&count_issued_, "SELECT count(*) FROM hook_tokens WHERE uid = ?"},
      {&insert_token_,
       "INSERT INTO hook_tokens (token, uid, name, created_at) VALUES (?, ?, ?, ?)"},
      {&select_tokens_, kSelectTokens},
      {&revoke_token_,
       "UPDATE hook_tokens SET revoked_at = ? "
       "WHERE token = ? AND uid = ? AND revoked_at IS NULL"},
      {&select_owner_, "SELECT uid FROM hook_tokens WHERE token = ? AND revoked_at IS NULL"},
      {&insert_event_,
       "INSERT INTO events (id, uid, event, payload, received_at) "
       "VALUES (?, ?, ?, ?, ?)"},
      {&touch_token_, "UPDATE hook_tokens SET last_used_at = ? WHERE token = ?"},
      {&select_events_, kSelectEvents},
      {&begin_, "BEGIN IMMEDIATE"},
      {&commit_, "COMMIT"},
      {&rollback_, "ROLLBACK"},
  };
  for (const auto& e : entries) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db_.get(), e.sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
        SQLITE_OK)
      return error("prepare");
    e.stmt->reset(raw);
  }
  return {};
}

Result<void> Store::create_user(const std::string& uid, std::int64_t now) {
  Query q(insert_user_);
  if (q.bind(uid).bind(now).step() != SQLITE_DONE) return error("create user");
  return {};
}

Result<void> Store::add_refresh_token(const std::string& hash, const std::string& uid,
                                      std::int64_t now) {
  Query q(insert_refresh_);
  if (q.bind(hash).bind(uid).bind(now).step() != SQLITE_DONE) return error("add refresh token");
  return {};
}

Result<std::optional<std::string>> Store::refresh_token_owner(const std::string& hash) {
  Query q(select_refresh_);
  int rc = q.bind(hash).step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(q.text(0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return error("read refresh token");
}

Result<std::int64_t> Store::active_token_count(const std::string& uid) {
  Query q(count_active_);
  if (q.bind(uid).step() != SQLITE_ROW) return error("count tokens");
  return q.integer(0);
}

Result<std::int64_t> Store::issued_token_count(const std::string& uid) {
  Query q(count_issued_);
  if (q.bind(uid).step() != SQLITE_ROW) return error("count tokens");
  return q.integer(0);
}

Result<void> Store::add_hook_token(const std::string& uid, const HookToken& token) {
  Query q(insert_token_);
  if (q.bind(token.token).bind(uid).bind(token.name).bind(token.created_at).step() != SQLITE_DONE)
    return error("add hook token");
  return {};
}

Result<std::vector<HookToken>> Store::hook_tokens(const std::string& uid) {
  Query q(select_tokens_);
  q.bind(uid);
  std::vector<HookToken> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    out.push_back({q.text(0), q.text(1), q.integer(2), q.maybe_integer(3)});
  if (rc != SQLITE_DONE) return error("list hook tokens");
  return out;
}

Result<bool> Store::revoke_hook_token(const std::string& uid, const std::string& token,
                                      std::int64_t now) {
  Query q(revoke_token_);
  if (q.bind(now).bind(token).bind(uid).step() != SQLITE_DONE) return error("revoke hook token");
  return sqlite3_changes(db_.get()) > 0;
}

Result<std::optional<std::string>> Store::hook_token_owner(const std::string& token) {
  Query q(select_owner_);
  int rc = q.bind(token).step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(q.text(0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return error("read hook token");
}

Result<void> Store::add_event(const std::string& uid, const std::string& token,
                              const HookEvent& event) {
  if (Query(begin_).step() != SQLITE_DONE) return error("begin");
  bool ok;
  {
    Query insert(insert_event_);
    ok = insert.bind(event.id)
             .bind(uid)
             .bind(event.event)
             .bind(event.payload_json)
             .bind(event.received_at)
             .step() == SQLITE_DONE;
  }
  if (ok) {
    Query touch(touch_token_);
    ok = touch.bind(event.received_at).bind(token).step() == SQLITE_DONE;
  }
  if (ok && Query(commit_).step() == SQLITE_DONE) return {};
  Error e = error("add event");
  Query(rollback_).step();
  return e;
}

Result<std::vector<HookEvent>> Store::newest_events(const std::string& uid, int limit) {
  Query q(select_events_);
  q.bind(uid).bind(static_cast<std::int64_t>(limit));
  std::vector<HookEvent> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    out.push_back({q.text(0), q.text(1), q.text(2), q.integer(3)});
  if (rc != SQLITE_DONE) return error("read events");
  return out;
}

}  // namespace relay
