// issueHookToken, listHookTokens and revokeHookToken, each user kept to its own.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "relay_client.h"
#include "relay_process.h"

namespace {

// Exercises the callable functions that manage hook tokens, each reached as POST /functions/<name>
// with a {"data": ...} body and the caller's id token. The fixture starts one relay per test, and
// each test signs in its own users. The tests check the order and defaults of listed tokens, the
// form of token strings, that one user can neither list nor revoke another's tokens, the error
// status for malformed calls, and the cap on active tokens per user. Errors come back as an error
// object with a status and a message, read through error_status.
class FunctionsTest : public ::testing::Test {
 protected:
  TempDir dir;
  RelayProcess relay{dir.path()};
  int port = relay.port();
};

TEST_F(FunctionsTest, IssuedTokensAreListedNewestFirstForTheirOwnerOnly) {
  User a = sign_in(port), b = sign_in(port);
  // A new user lists an empty array, not null.
  EXPECT_EQ(list_tokens(port, a), json::array());

  auto issued = call(port, a.id_token, "issueHookToken", json{{"name", "laptop"}});
  ASSERT_EQ(issued.status, 200) << issued.body;
  json first = issued.json_body()["result"];
  EXPECT_EQ(first["name"], "laptop");
  EXPECT_TRUE(first["createdAt"].is_number_integer());
  // No name is given, so the relay picks the default checked below.
  std::string second = issue_token(port, a);
  std::string theirs = issue_token(port, b, "server");

  json mine = list_tokens(port, a);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["token"], second);
  // This unnamed token is the user's second and is named token-2.
  EXPECT_EQ(mine[0]["name"], "token-2");  // a default name when none is given
  EXPECT_EQ(mine[1]["token"], first["token"]);
  EXPECT_EQ(mine[1]["name"], "laptop");
  EXPECT_EQ(mine[1]["createdAt"], first["createdAt"]);
  // No hook post has used the token yet, so lastUsedAt is present and null.
  EXPECT_TRUE(mine[1]["lastUsedAt"].is_null());

  json other = list_tokens(port, b);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["token"], theirs);
}

TEST_F(FunctionsTest, TokensAreLongRandomAndUrlSafe) {
  User a = sign_in(port);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string t = issue_token(port, a);
    // 22 base64url characters carry 132 bits; ours carry 256.
    EXPECT_GE(t.size(), 22u);
    // The character set is base64url without padding, so the token fits in a URL or header
    // unescaped.
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]+"))) << t;
    seen.insert(t);
  }
  // Twenty issues must give twenty distinct strings.
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(FunctionsTest, RevokeWorksOnlyOnTheCallersOwnTokens) {
  User a = sign_in(port), b = sign_in(port);
  std::string keep = issue_token(port, a);
  std::string gone = issue_token(port, a);

  // b tries to revoke a token that belongs to a.
  auto stolen = call(port, b.id_token, "revokeHookToken", json{{"token", keep}});
  EXPECT_EQ(stolen.status, 404);
  EXPECT_EQ(stolen.error_status(), "NOT_FOUND");
  auto unknown = call(port, b.id_token, "revokeHookToken", json{{"token", "no-such-token"}});
  // Someone else's token and a token that does not exist look the same.
  EXPECT_EQ(unknown.body, stolen.body);

  auto revoked = call(port, a.id_token, "revokeHookToken", json{{"token", gone}});
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  // A successful revoke answers with a null result.
  EXPECT_EQ(revoked.json_body(), json({{"result", nullptr}}));
  json left = list_tokens(port, a);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["token"], keep);

  // Revoking the same token again gives 404.
  EXPECT_EQ(call(port, a.id_token, "revokeHookToken", json{{"token", gone}}).status, 404);
}

TEST_F(FunctionsTest, BadCallsAreAnsweredWithTheirErrorStatus) {
  User a = sign_in(port);
  // raw sends the body verbatim, so cases can hold malformed JSON or data of the wrong type that
  // call could not build.
  auto raw = [&](const std::string& name, const std::string& body) {
    return request(port, "POST", "/functions/" + name, body,
                   {{"Authorization", "Bearer " + a.id_token}});
  };
  // Each case pairs a bad body with its HTTP status and error status: non-string or missing token,
  // non-string, empty or 101-character name, data of the wrong type, truncated JSON and bytes that
  // are not UTF-8 all give 400; only an unknown function gives 404.
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"revokeHookToken", R"({"data":{}})", 400, "INVALID_ARGUMENT"},
      {"revokeHookToken", R"({"data":{"token":5}})", 400, "INVALID_ARGUMENT"},
      {"revokeHookToken", R"({"data":"token"})", 400, "INVALID_ARGUMENT"},
      {"issueHookToken", R"({"data":{"name":5}})", 400, "INVALID_ARGUMENT"},
      {"issueHookToken", R"({"data":{"name":""}})", 400, "INVALID_ARGUMENT"},
      {"issueHookToken", json{{"data", {{"name", std::string(101, 'n')}}}}.dump(), 400,
       "INVALID_ARGUMENT"},
      {"issueHookToken", R"({"data":[1]})", 400, "INVALID_ARGUMENT"},
      {"listHookTokens", R"([])", 400, "INVALID_ARGUMENT"},
      {"listHookTokens", R"({"data":)", 400, "INVALID_ARGUMENT"},
      {"listHookTokens", "\xff\xfe", 400, "INVALID_ARGUMENT"},
      {"noSuchFunction", R"({"data":{}})", 404, "NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto r = raw(c.name, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.body;
    EXPECT_EQ(r.error_status(), c.error) << r.body;
    // Every error also carries a message string.
    EXPECT_TRUE(r.json_body()["error"]["message"].is_string());
  }
  EXPECT_EQ(list_tokens(port, a), json::array());  // none of them issued anything
  // An absent body counts as no data.
  EXPECT_EQ(raw("listHookTokens", "").status, 200);
}

TEST_F(FunctionsTest, ActiveTokensPerUserAreCapped) {
  User a = sign_in(port);
  std::string last;
  // 100 tokens reach the cap, so the next issue is refused.
  for (int i = 0; i < 100; ++i) last = issue_token(port, a);
  auto over = call(port, a.id_token, "issueHookToken");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.error_status(), "RESOURCE_EXHAUSTED");
  // Revoking one frees a slot, so the cap counts active tokens, not every token ever issued.
  ASSERT_EQ(call(port, a.id_token, "revokeHookToken", json{{"token", last}}).status, 200);
  EXPECT_EQ(call(port, a.id_token, "issueHookToken").status, 200);
}

}  // namespace
