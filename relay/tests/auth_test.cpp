// Anonymous sign-in, refresh and the ID tokens that guard the callables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "relay_client.h"
#include "relay_process.h"

namespace {

class AuthTest : public ::testing::Test {
 protected:
  TempDir dir;
  RelayProcess relay{dir.path()};
  int port = relay.port();
};

int list_status(int port, const std::string& id_token) {
  return call(port, id_token, "listHookTokens", nullptr).status;
}

TEST_F(AuthTest, SignInCreatesDistinctUsersAndRefreshKeepsTheUser) {
  auto r = request(port, "POST", "/auth/anonymous");
  ASSERT_EQ(r.status, 200);
  json j = r.json_body();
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
  User again{a.uid, k["idToken"], a.refresh_token};
  EXPECT_EQ(list_tokens(port, again)[0]["token"], token);
}

TEST_F(AuthTest, RefreshRefusesUnknownAndMalformedInput) {
  User a = sign_in(port);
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
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  std::string unsigned_token = a.id_token.substr(0, a.id_token.rfind('.') + 1);

  TempDir other_dir;
  RelayProcess other{other_dir.path()};
  std::string foreign = sign_in(other.port()).id_token;  // signed with another key

  for (const std::string& bad : {tampered, unsigned_token, foreign, a.refresh_token, hook_token,
                                 std::string("x.y.z"), std::string()}) {
    auto r = call(port, bad, "listHookTokens");
    EXPECT_EQ(r.status, 401) << bad;
    EXPECT_EQ(r.error_status(), "UNAUTHENTICATED");
  }
  for (const std::string& header : {"Basic " + a.id_token, a.id_token, std::string("Bearer")}) {
    auto r = request(port, "POST", "/functions/listHookTokens", "{\"data\":null}",
                     {{"Authorization", header}});
    EXPECT_EQ(r.status, 401) << header;
  }
  auto none = request(port, "POST", "/functions/listHookTokens", "{\"data\":null}");
  EXPECT_EQ(none.status, 401);
}

TEST(AuthKeyTest, KeyIsPrivateAndAGroupReadableKeyIsRefused) {
  TempDir dir;
  { RelayProcess relay{dir.path()}; }
  auto key = dir.path() / "id-token.key";
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  chmod(key.c_str(), 0640);
  auto run = run_relay({"--port", "0", "--data-dir", dir.path().string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("chmod 600"), std::string::npos) << run.err;
}

}  // namespace
