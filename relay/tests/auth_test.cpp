// Anonymous sign-in, refresh and the ID tokens that guard the callables.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "relay_client.h"
#include "relay_process.h"

namespace {

// Each test gets a fresh directory and its own relay; member order matters, since `port` is read
// from the relay after it starts, and the relay needs the directory.
class AuthTest : public ::testing::Test {
 protected:
  TempDir dir;
  RelayProcess relay{dir.path()};
  int port = relay.port();
};

// A 200 means the relay accepted `id_token` as a valid ID token.
int list_status(int port, const std::string& id_token) {
  return call(port, id_token, "listHookTokens", nullptr).status;
}

TEST_F(AuthTest, SignInCreatesDistinctUsersAndRefreshKeepsTheUser) {
  auto r = request(port, "POST", "/auth/anonymous");
  ASSERT_EQ(r.status, 200);
  json j = r.json_body();
  // The ID token's lifetime, in seconds.
  EXPECT_EQ(j["expiresIn"], 3600);
  User a{j["uid"], j["idToken"], j["refreshToken"]};
  User b = sign_in(port);
  EXPECT_NE(a.uid, b.uid);
  EXPECT_EQ(list_status(port, a.id_token), 200);

  auto refreshed =
      request(port, "POST", "/auth/refresh", json{{"refreshToken", a.refresh_token}}.dump());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  json k = refreshed.json_body();
  EXPECT_EQ(k["uid"], a.uid);
  EXPECT_EQ(k["expiresIn"], 3600);
  EXPECT_EQ(list_status(port, k["idToken"]), 200);
  // The refreshed token names the same user: it sees that user's tokens.
  std::string token = issue_token(port, a);
  // The refreshed ID token with `a`'s uid: the token issued under `a` is the only one, so it is at
  // index 0.
  User again{a.uid, k["idToken"], a.refresh_token};
  EXPECT_EQ(list_tokens(port, again)[0]["token"], token);
}

TEST_F(AuthTest, RefreshRefusesUnknownAndMalformedInput) {
  User a = sign_in(port);
  // A well-formed request whose token is not a valid refresh token (an ID token included) gets
  // 401; a wrong type, a missing field, a non-object, truncated JSON or an empty body gets 400.
  // Every refusal must carry an error status.
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {json{{"refreshToken", "not-a-token"}}.dump(), 401},
      {json{{"refreshToken", a.id_token}}.dump(), 401},
      {json{{"refreshToken", ""}}.dump(), 401},
      {json{{"refreshToken", 42}}.dump(), 400},
      {"{}", 400},
      {"[]", 400},
      {"{\"refreshToken\":", 400},
      {"", 400},
  };
  for (const auto& c : cases) {
    auto r = request(port, "POST", "/auth/refresh", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_FALSE(r.error_status().empty()) << r.body;
  }
}

TEST_F(AuthTest, CallablesRefuseAnythingButAValidIdToken) {
  User a = sign_in(port);
  std::string hook_token = issue_token(port, a);
  std::string tampered = a.id_token;
  // Setting the middle character to 'A', or to 'B' when it already is 'A', always changes it.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  // Keeps everything up to and including the last '.', which drops the signature.
  std::string unsigned_token = a.id_token.substr(0, a.id_token.rfind('.') + 1);

  TempDir other_dir;
  RelayProcess other{other_dir.path()};
  // The other relay has its own data directory, so its own key.
  std::string foreign = sign_in(other.port()).id_token;  // signed with another key

  // Refresh tokens, hook tokens, a three-part string that is not a real token, and an empty string
  // must all be refused.
  for (const std::string& bad : {tampered, unsigned_token, foreign, a.refresh_token, hook_token,
                                 std::string("x.y.z"), std::string()}) {
    auto r = call(port, bad, "listHookTokens");
    EXPECT_EQ(r.status, 401) << bad;
    EXPECT_EQ(r.error_status(), "UNAUTHENTICATED");
  }
  // The header must be "Bearer " followed by the token: another scheme, a bare token or the scheme
  // alone are refused.
  for (const std::string& header : {"Basic " + a.id_token, a.id_token, std::string("Bearer")}) {
    auto r = request(port, "POST", "/functions/listHookTokens", "{\"data\":null}",
                     {{"Authorization", header}});
    EXPECT_EQ(r.status, 401) << header;
  }
  auto none = request(port, "POST", "/functions/listHookTokens", "{\"data\":null}");
  EXPECT_EQ(none.status, 401);
}

HttpResponse refresh(int port, const std::string& refresh_token) {
  return request(port, "POST", "/auth/refresh", json{{"refreshToken", refresh_token}}.dump());
}

TEST_F(AuthTest, RefreshTokensRotateAndAReplacedOneRevokesTheUsersSessions) {
  User a = sign_in(port);
  auto first = refresh(port, a.refresh_token);
  ASSERT_EQ(first.status, 200);
  std::string lost = first.json_body()["refreshToken"];
  EXPECT_NE(lost, a.refresh_token);
  // The answer never arrived: the old token still works, and what it was
  // exchanged for before is dropped.
  auto again = refresh(port, a.refresh_token);
  ASSERT_EQ(again.status, 200);
  std::string next = again.json_body()["refreshToken"];
  // `lost` was a never-used successor of `a.refresh_token`, so the second exchange dropped it.
  EXPECT_EQ(refresh(port, lost).status, 401);
  // Using the new token retires the old one.
  auto used = refresh(port, next);
  ASSERT_EQ(used.status, 200);
  EXPECT_EQ(used.json_body()["uid"], a.uid);
  std::string newest = used.json_body()["refreshToken"];
  // The retired one comes back: a copy is in other hands, so every session
  // of the user ends, the newest too. The user and its hook tokens stay.
  auto reused = refresh(port, a.refresh_token);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.error_status(), "UNAUTHENTICATED");
  EXPECT_EQ(refresh(port, newest).status, 401);
  // The ID token issued at sign-in stays valid after the refresh tokens are revoked.
  EXPECT_EQ(list_status(port, a.id_token), 200);
}

TEST_F(AuthTest, RevokeEndsEveryRefreshTokenOfTheUserOnly) {
  User a = sign_in(port), b = sign_in(port);
  // `later` is an unused successor, so `a.refresh_token` is still live and can revoke both.
  std::string later = refresh(port, a.refresh_token).json_body()["refreshToken"];
  auto r = request(port, "POST", "/auth/revoke", json{{"refreshToken", a.refresh_token}}.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(refresh(port, a.refresh_token).status, 401);
  EXPECT_EQ(refresh(port, later).status, 401);
  EXPECT_EQ(refresh(port, b.refresh_token).status, 200);
  // Unknown tokens get the same answer; malformed requests do not.
  EXPECT_EQ(request(port, "POST", "/auth/revoke", json{{"refreshToken", "x"}}.dump()).status, 200);
  // A missing field is a malformed request, unlike an unknown token.
  EXPECT_EQ(request(port, "POST", "/auth/revoke", "{}").status, 400);
}

// A retired refresh token (say, a copy left in a file after the move to the
// keychain) ends nothing; the live one and the user's ID token do.
TEST_F(AuthTest, RevokeTakesOnlyALiveRefreshTokenOrAnIdToken) {
  User a = sign_in(port);
  std::string n1 = refresh(port, a.refresh_token).json_body()["refreshToken"];
  std::string n2 = refresh(port, n1).json_body()["refreshToken"];  // retires a's
  auto rotated = refresh(port, n2);                                // retires n1
  ASSERT_EQ(rotated.status, 200);
  std::string live = rotated.json_body()["refreshToken"];
  std::string id_token = rotated.json_body()["idToken"];
  // By now both of these have had their successors used, so neither is a live token of the user.
  for (const auto& retired : {a.refresh_token, n1}) {
    auto r = request(port, "POST", "/auth/revoke", json{{"refreshToken", retired}}.dump());
    EXPECT_EQ(r.status, 200) << "the same answer as for any token";
  }
  auto kept = refresh(port, live);
  ASSERT_EQ(kept.status, 200) << "a retired token revoked nothing";
  live = kept.json_body()["refreshToken"];

  // No refresh token in the body: the Bearer ID token names the user instead.
  EXPECT_EQ(
      request(port, "POST", "/auth/revoke", "{}", {{"Authorization", "Bearer " + id_token}}).status,
      200);
  EXPECT_EQ(refresh(port, live).status, 401) << "the ID token ended the user's sessions";

  // A token never exchanged is live, so revoking with it ends the user's sessions.
  User b = sign_in(port);
  EXPECT_EQ(
      request(port, "POST", "/auth/revoke", json{{"refreshToken", b.refresh_token}}.dump()).status,
      200);
  EXPECT_EQ(refresh(port, b.refresh_token).status, 401) << "a live token ends them too";
}

// An ID token this relay signed for a user its database does not hold (the
// database was started afresh and the key kept) is refused like any other.
TEST(AuthUnknownUserTest, ASignedIdTokenOfAMissingUserIsUnauthenticated) {
  TempDir dir;
  User gone;
  {
    RelayProcess relay{dir.path()};
    gone = sign_in(relay.port());
  }
  // Removes the database with its WAL and shared-memory files but keeps the key file, so the new
  // relay signs with the same key.
  for (const char* file : {"relay.db", "relay.db-wal", "relay.db-shm"})
    std::filesystem::remove(dir.path() / file);
  RelayProcess relay{dir.path()};
  // Each call carries a token argument, so the 401 must come from the missing user and not from
  // missing input.
  for (const char* name : {"listHookTokens", "issueHookToken", "revokeHookToken"}) {
    auto r = call(relay.port(), gone.id_token, name, json{{"token", "t"}});
    EXPECT_EQ(r.status, 401) << name << " " << r.body;
    EXPECT_EQ(r.error_status(), "UNAUTHENTICATED") << name;
  }
  EventStream stream(relay.port(), gone.id_token);
  EXPECT_EQ(stream.status(), 401);
  EXPECT_EQ(refresh(relay.port(), gone.refresh_token).status, 401);
  // Sign-in still works against the fresh database.
  EXPECT_EQ(request(relay.port(), "POST", "/auth/anonymous").status, 200);
}

// A database written before refresh tokens rotated keeps its users signed in.
TEST(AuthUpgradeTest, RefreshTokensOfAnOlderDatabaseStillWork) {
  TempDir dir;
  User a;
  {
    RelayProcess relay{dir.path()};
    a = sign_in(relay.port());
  }
  sqlite3* raw = nullptr;
  // Rewrites the database to the older layout: the indexes go first because SQLite will not drop
  // an indexed column, and `user_version = 1` makes the relay migrate again at start.
  ASSERT_EQ(sqlite3_open((dir.path() / "relay.db").c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(db.get(),
                         "DROP INDEX refresh_tokens_by_parent; DROP INDEX refresh_tokens_by_user;"
                         "ALTER TABLE refresh_tokens DROP COLUMN parent_hash;"
                         "ALTER TABLE refresh_tokens DROP COLUMN revoked_at;"
                         "ALTER TABLE refresh_tokens DROP COLUMN rotated;"
                         "PRAGMA user_version = 1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  db.reset();
  RelayProcess relay{dir.path()};
  auto r = refresh(relay.port(), a.refresh_token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["uid"], a.uid);
  // The token handed out after migration rotates like any other.
  EXPECT_EQ(refresh(relay.port(), r.json_body()["refreshToken"]).status, 200);
}

TEST(AuthKeyTest, KeyIsPrivateAndAGroupReadableKeyIsRefused) {
  TempDir dir;
  { RelayProcess relay{dir.path()}; }
  auto key = dir.path() / "id-token.key";
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  // Readable and writable by the owner only, and 32 bytes long.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  chmod(key.c_str(), 0640);
  // With group read permission the relay must refuse to start, exit with status 1 and say how to
  // repair the mode.
  auto run = run_relay({"--port", "0", "--data-dir", dir.path().string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("chmod 600"), std::string::npos) << run.err;
}

}  // namespace
