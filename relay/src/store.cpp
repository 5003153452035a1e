/*
 * Keeps users, refresh tokens, hook tokens and events in one SQLite connection whose statements
 * are prepared once at open and reused through Query. Every method that touches the connection
 * holds mu_, and hook-token owners found by lookup are cached under owners_mu_ until revoked.
 * Refresh tokens rotate: using one issues a successor and retires its parent, and reusing one that
 * rotation retired revokes every refresh token of the user. Event inserts trim per user and by
 * total payload in the same transaction, with the total kept in stored_bytes_.
 */
#include "store.h"

#include <algorithm>
#include <unordered_map>

namespace relay {
namespace {

// Created only if missing, so this runs on every open; a new file starts at version 0 here and
// migrate() then adds the version-2 columns.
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
CREATE INDEX IF NOT EXISTS events_by_user_seq ON events(uid, seq);
)sql";

// Version 2: refresh tokens rotate and can be revoked. `parent_hash` is the
// token a rotation replaced; `rotated` marks a token retired because its
// successor was used.
constexpr const char* kRotatingRefreshTokens = R"sql(
ALTER TABLE refresh_tokens ADD COLUMN parent_hash TEXT;
ALTER TABLE refresh_tokens ADD COLUMN revoked_at INTEGER;
ALTER TABLE refresh_tokens ADD COLUMN rotated INTEGER NOT NULL DEFAULT 0;
CREATE INDEX refresh_tokens_by_parent ON refresh_tokens(parent_hash);
CREATE INDEX refresh_tokens_by_user ON refresh_tokens(uid);
PRAGMA user_version = 2;
)sql";

// Rowid breaks ties between rows created in the same millisecond, so
// "newest first" follows the order of arrival.
constexpr const char* kSelectTokens =
    "SELECT token, name, created_at, last_used_at FROM hook_tokens "
    "WHERE uid = ? AND revoked_at IS NULL ORDER BY created_at DESC, rowid DESC";
// Newest first by received_at, with seq breaking ties; the second parameter is the caller's limit,
// bound as an integer.
constexpr const char* kSelectEvents =
    "SELECT id, event, payload, received_at FROM events "
    "WHERE uid = ? ORDER BY received_at DESC, seq DESC LIMIT ?";
// Arrival order (seq) decides what is oldest. Each answers the payload bytes
// it dropped, a row each.
constexpr const char* kTrimUser =
    "DELETE FROM events WHERE uid = ?1 AND seq <= "
    "(SELECT seq FROM events WHERE uid = ?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2) "
    "RETURNING length(CAST(payload AS BLOB))";
// Drops the given number of rows with the lowest seq across all users; add_events asks for one at
// a time.
constexpr const char* kTrimOldest =
    "DELETE FROM events WHERE seq IN (SELECT seq FROM events ORDER BY seq LIMIT ?) "
    "RETURNING length(CAST(payload AS BLOB))";

}  // namespace

// Any failure after the Store is made returns the error, and the connection closes with the Store.
Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file, Retention retention) {
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_NOMUTEX: the connection does no locking of its own, so the Store serializes every
  // use through mu_.
  int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before rc is checked: SQLite can hand back a handle even when opening fails, and that
  // handle must still be closed.
  DbHandle db(raw);
  if (rc != SQLITE_OK)
    return fail("cannot open " + file.string() + ": " +
                (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  std::unique_ptr<Store> store(new Store(std::move(db), retention));
  // A lock held elsewhere is waited on for up to 2000 ms before a statement reports SQLITE_BUSY.
  sqlite3_busy_timeout(store->db_.get(), 2000);
  // WAL with NORMAL sync survives a crash of the process; only a power loss
  // can take the last commits, which is fine for notifications. The relay is
  // the database's only user (the data directory is locked), so it holds the
  // file lock for good and skips the shared-memory index; set before WAL.
  const char* setup[] = {"PRAGMA locking_mode = EXCLUSIVE", "PRAGMA journal_mode = WAL",
                         "PRAGMA synchronous = NORMAL", "PRAGMA wal_autocheckpoint = 4000",
                         "PRAGMA foreign_keys = ON",
                         // (the trims' statement journals: no file of their own)
                         "PRAGMA temp_store = MEMORY", kSchema};
  for (const char* sql : setup) {
    if (auto r = store->exec(sql); !r) return fail(r.error());
  }
  // migrate needs the tables from kSchema, and prepare_all must follow it because several
  // statements name version-2 columns.
  if (auto r = store->migrate(); !r) return fail(r.error());
  if (auto r = store->prepare_all(); !r) return fail(r.error());
  {
    // Seeds the running total: coalesce turns the NULL sum of an empty table into 0, and the CAST
    // counts bytes, the same measure the trims return.
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(store->db_.get(),
                           "SELECT coalesce(sum(length(CAST(payload AS BLOB))), 0) FROM events", -1,
                           &raw, nullptr) != SQLITE_OK)
      return store->error("measure events");
    StmtHandle sum(raw);
    Query q(sum);
    if (q.step() != SQLITE_ROW) return store->error("measure events");
    store->stored_bytes_ = q.integer(0);
  }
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

// Reads user_version and, below 2, runs the version-2 script in one transaction; the script sets
// user_version to 2 itself, so the next open skips it.
Result<void> Store::migrate() {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK)
    return error("read schema version");
  StmtHandle version_stmt(raw);
  Query version(version_stmt);
  if (version.step() != SQLITE_ROW) return error("read schema version");
  if (version.integer(0) >= 2) return {};
  return exec(("BEGIN; " + std::string(kRotatingRefreshTokens) + " COMMIT;").c_str());
}

// Reads sqlite3_errmsg at once, so an Error built before a ROLLBACK keeps the message of the step
// that failed.
Error Store::error(const char* what) const {
  return fail(std::string("database: ") + what + ": " + sqlite3_errmsg(db_.get()));
}

// Each entry points at the member that will own its statement; PERSISTENT tells SQLite the
// statement is kept for many uses.
Result<void> Store::prepare_all() {
  struct Entry {
    StmtHandle* stmt;
    const char* sql;
  };
  const Entry entries[] = {
      {&select_user_, "SELECT 1 FROM users WHERE uid = ?"},
      {&insert_user_, "INSERT INTO users (uid, created_at) VALUES (?, ?)"},
      {&insert_refresh_,
       "INSERT INTO refresh_tokens (token_hash, uid, created_at) VALUES (?, ?, ?)"},
      {&select_refresh_,
       "SELECT uid, parent_hash, revoked_at, rotated FROM refresh_tokens WHERE token_hash = ?"},
      {&insert_successor_,
       "INSERT INTO refresh_tokens (token_hash, uid, created_at, parent_hash) "
       "VALUES (?, ?, ?, ?)"},
      {&retire_parent_,
       "UPDATE refresh_tokens SET revoked_at = ?, rotated = 1 "
       "WHERE token_hash = ? AND revoked_at IS NULL"},
      {&drop_successors_,
       "UPDATE refresh_tokens SET revoked_at = ? WHERE parent_hash = ? AND revoked_at IS NULL"},
      {&revoke_user_refresh_,
       "UPDATE refresh_tokens SET revoked_at = ? WHERE uid = ? AND revoked_at IS NULL"},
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
      {&trim_user_, kTrimUser},
      {&trim_oldest_, kTrimOldest},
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
  std::lock_guard lock(mu_);
  Query q(insert_user_);
  if (q.bind(uid).bind(now).step() != SQLITE_DONE) return error("create user");
  return {};
}

Result<void> Store::add_refresh_token(const std::string& hash, const std::string& uid,
                                      std::int64_t now) {
  std::lock_guard lock(mu_);
  Query q(insert_refresh_);
  if (q.bind(hash).bind(uid).bind(now).step() != SQLITE_DONE) return error("add refresh token");
  return {};
}

Result<bool> Store::user_exists(const std::string& uid) {
  std::lock_guard lock(mu_);
  Query q(select_user_);
  int rc = q.bind(uid).step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error("read user");
}

// Trace: A is issued at sign-in. Using A inserts B (parent A), and A stays valid. Using A again
// drops B and inserts C. Using C retires A as rotated and inserts D. Presenting A now finds it
// revoked and rotated, so every token of the user is revoked (kReused); presenting B finds it
// revoked but not rotated (kRevoked).
Result<RefreshUse> Store::use_refresh_token(const std::string& hash, const std::string& next_hash,
                                            std::int64_t now) {
  std::lock_guard lock(mu_);
  std::string uid;
  std::optional<std::string> parent;
  bool revoked = false, rotated = false;
  {
    Query q(select_refresh_);
    int rc = q.bind(hash).step();
    if (rc == SQLITE_DONE) return RefreshUse{RefreshUse::kUnknown, {}};
    if (rc != SQLITE_ROW) return error("read refresh token");
    uid = q.text(0);
    parent = q.maybe_text(1);
    revoked = q.maybe_integer(2).has_value();
    rotated = q.integer(3) != 0;
  }
  if (revoked && !rotated) return RefreshUse{RefreshUse::kRevoked, uid};
  if (revoked) {
    Query all(revoke_user_refresh_);
    if (all.bind(now).bind(uid).step() != SQLITE_DONE) return error("revoke refresh tokens");
    return RefreshUse{RefreshUse::kReused, uid};
  }
  // BEGIN IMMEDIATE takes the write lock before the three writes, so they land together or not at
  // all.
  if (Query(begin_).step() != SQLITE_DONE) return error("begin");
  bool ok = true;
  // The parent is retired only now that its successor has been used; a token issued at sign-in has
  // no parent.
  if (parent) {
    Query retire(retire_parent_);
    ok = retire.bind(now).bind(*parent).step() == SQLITE_DONE;
  }
  if (ok) {
    // Successors issued earlier for this same token and never used are revoked without the rotated
    // mark, so presenting one later yields kRevoked, not kReused.
    Query drop(drop_successors_);
    ok = drop.bind(now).bind(hash).step() == SQLITE_DONE;
  }
  if (ok) {
    Query next(insert_successor_);
    ok = next.bind(next_hash).bind(uid).bind(now).bind(hash).step() == SQLITE_DONE;
  }
  if (ok && Query(commit_).step() == SQLITE_DONE) return RefreshUse{RefreshUse::kRotated, uid};
  Error e = error("rotate refresh token");
  Query(rollback_).step();
  return e;
}

Result<void> Store::revoke_refresh_tokens(const std::string& hash, std::int64_t now) {
  std::lock_guard lock(mu_);
  std::string uid;
  {
    Query q(select_refresh_);
    int rc = q.bind(hash).step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return error("read refresh token");
    // A retired token (rotated away, or revoked) ends nothing: a copy of it
    // left behind somewhere must not be able to end the account.
    if (q.maybe_integer(2).has_value()) return {};
    uid = q.text(0);
  }
  Query all(revoke_user_refresh_);
  if (all.bind(now).bind(uid).step() != SQLITE_DONE) return error("revoke refresh tokens");
  return {};
}

Result<void> Store::revoke_user_refresh_tokens(const std::string& uid, std::int64_t now) {
  std::lock_guard lock(mu_);
  Query all(revoke_user_refresh_);
  if (all.bind(now).bind(uid).step() != SQLITE_DONE) return error("revoke refresh tokens");
  return {};
}

Result<std::int64_t> Store::active_token_count(const std::string& uid) {
  std::lock_guard lock(mu_);
  Query q(count_active_);
  if (q.bind(uid).step() != SQLITE_ROW) return error("count tokens");
  return q.integer(0);
}

Result<std::int64_t> Store::issued_token_count(const std::string& uid) {
  std::lock_guard lock(mu_);
  Query q(count_issued_);
  if (q.bind(uid).step() != SQLITE_ROW) return error("count tokens");
  return q.integer(0);
}

Result<void> Store::add_hook_token(const std::string& uid, const HookToken& token) {
  std::lock_guard lock(mu_);
  Query q(insert_token_);
  if (q.bind(token.token).bind(uid).bind(token.name).bind(token.created_at).step() != SQLITE_DONE)
    return error("add hook token");
  return {};
}

Result<std::vector<HookToken>> Store::hook_tokens(const std::string& uid) {
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  Query q(revoke_token_);
  if (q.bind(now).bind(token).bind(uid).step() != SQLITE_DONE) return error("revoke hook token");
  // No row changed: the token is unknown, belongs to another uid or was revoked already, and the
  // owner cache is left as it is.
  if (sqlite3_changes(db_.get()) == 0) return false;
  // Evicted so that hook_token_owner stops answering from the cache for a revoked token.
  // owners_mu_ is taken alone or inside mu_, never the other way round.
  std::lock_guard cached(owners_mu_);
  owners_.erase(token);
  return true;
}

// Cache first; a miss reads the database under mu_ and caches the owner. Unknown or revoked tokens
// are not cached, so each such lookup queries again.
Result<std::optional<std::string>> Store::hook_token_owner(const std::string& token) {
  {
    std::lock_guard cached(owners_mu_);
    if (auto it = owners_.find(token); it != owners_.end())
      return std::optional<std::string>(it->second);
  }
  std::lock_guard lock(mu_);
  Query q(select_owner_);
  int rc = q.bind(token).step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return error("read hook token");
  std::string uid = q.text(0);
  std::lock_guard cached(owners_mu_);
  owners_[token] = uid;
  return std::optional<std::string>(uid);
}

// Inserts the batch in one transaction, then updates each token's last_used_at and trims per user
// and by total size; a failure anywhere rolls everything back and restores stored_bytes_.
Result<void> Store::add_events(const std::vector<NewEvent>& events) {
  std::lock_guard lock(mu_);
  if (Query(begin_).step() != SQLITE_DONE) return error("begin");
  bool ok = true;
  for (const auto& e : events) {
    Query insert(insert_event_);
    ok = insert.bind(e.event.id)
             .bind(e.uid)
             .bind(e.event.event)
             .bind(e.event.payload_json)
             .bind(e.event.received_at)
             .step() == SQLITE_DONE;
    if (!ok) break;
  }
  // A busy token posts many times in one batch; its last use is what counts.
  std::unordered_map<std::string_view, std::int64_t> last_use;
  // Keyed by views into events, which live through the call; a missing entry starts at 0, so a
  // token posting at 1000, 1500 and 1200 gets last_used_at 1500.
  for (const auto& e : events) last_use[e.token] = std::max(last_use[e.token], e.event.received_at);
  for (auto it = last_use.begin(); ok && it != last_use.end(); ++it) {
    Query touch(touch_token_);
    ok = touch.bind(it->second).bind(it->first).step() == SQLITE_DONE;
  }
  std::int64_t added = 0;
  for (const auto& e : events) added += static_cast<std::int64_t>(e.event.payload_json.size());
  const std::int64_t before = stored_bytes_;
  stored_bytes_ += added;
  // Within the same transaction, so what is kept never passes the bounds.
  std::unordered_map<std::string_view, bool> users;
  for (const auto& e : events) users[e.uid] = true;
  for (auto it = users.begin(); ok && it != users.end(); ++it) {
    const std::string uid(it->first);
    // With per_user 1000 and a user holding 1003 events, OFFSET 1000 picks the 1001st-newest seq,
    // and that row and the two older ones are deleted; with 1000 or fewer the subquery yields NULL
    // and nothing is removed.
    ok = trim(trim_user_, &uid, retention_.per_user);
  }
  while (ok && stored_bytes_ > retention_.total_bytes) {
    const std::int64_t was = stored_bytes_;
    ok = trim(trim_oldest_, nullptr, 1);
    if (stored_bytes_ == was) break;  // nothing left to drop
  }
  if (ok && Query(commit_).step() == SQLITE_DONE) return {};
  // The trims' subtractions were rolled back along with the rows, so the counter returns to its
  // value before the batch.
  stored_bytes_ = before;
  Error e = error("add events");
  Query(rollback_).step();
  return e;
}

// Binds the uid when given, then the count to keep (per user) or to drop (oldest), and subtracts
// each returned row's payload bytes from stored_bytes_. Callers hold mu_ and an open transaction.
bool Store::trim(StmtHandle& stmt, const std::string* uid, std::int64_t keep_or_batch) {
  Query q(stmt);
  if (uid) q.bind(*uid);
  q.bind(keep_or_batch);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) stored_bytes_ -= q.integer(0);
  return rc == SQLITE_DONE;
}

std::int64_t Store::stored_bytes() {
  std::lock_guard lock(mu_);
  return stored_bytes_;
}

Result<std::vector<HookEvent>> Store::newest_events(const std::string& uid, int limit) {
  std::lock_guard lock(mu_);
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
