// What one client can make the relay create and keep: the hook socket that a
// server's forward reaches serves hook posts and nothing else, sign-ups are
// bounded per address, and the stored events per user and in all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "relay_client.h"
#include "relay_process.h"

namespace {

// Starts a relay per test in a temporary data directory and checks what one client can make it
// create or keep. Requests meant for the hook socket are built as raw bytes by post, so each route
// the socket must refuse can be sent exactly. The TCP port is driven through sign_in, issue_token,
// post_hook and stored_events from the client helpers. Stored events are read back from the first
// snapshot of a fresh event stream, newest first, so expected id lists are built by reversing the
// posted ids. Limits are lowered through flags on the relay process so small counts reach them.
std::string post(const std::string& path, const std::string& body, const std::string& token = "") {
  // Connection: close keeps each exchange to one request and one answer.
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  // With an empty token the bearer header is left out, which is how the sign-up, refresh and
  // unknown-path cases reach the socket unauthenticated.
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  // Content-Length is always sent, 0 for an empty body, so the server never waits for bytes that
  // will not come.
  return req + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::vector<std::string> ids_of(const json& events) {
  std::vector<std::string> ids;
  // Keeps the order the snapshot lists events in, which is newest first.
  for (const auto& e : events) ids.push_back(e["id"]);
  return ids;
}

// pad adds that many 'x' characters to the stored payload to fill the size budget; with pad 0 the
// field is still present as an empty string.
std::string hook_body(const std::string& message, size_t pad = 0) {
  return json{
      {"hook_event_name", "Notification"}, {"message", message}, {"pad", std::string(pad, 'x')}}
      .dump();
}

TEST(HookSocket, ServesHookPostsAndNothingElse) {
  TempDir dir;
  RelayProcess relay{dir.path()};
  const std::string socket = relay.hook_socket();
  struct stat st {};
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  // Masking with 077 keeps only the group and other permission bits; any nonzero value would let
  // other local users reach the socket's directory.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the socket's directory is the user's alone";

  User user = sign_in(relay.port());
  // The account gets one token here, so the count after the refused requests shows none of them
  // changed it.
  std::string token = issue_token(relay.port(), user);
  const std::string id_token = user.id_token;
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Most cases name routes the relay answers on its TCP port; the last two send an absolute-form
  // target and an unknown path. Through the hook socket each must get 404.
  const Case refused[] = {
      {"sign-up", post("/auth/anonymous", "")},
      {"refresh", post("/auth/refresh", json{{"refreshToken", user.refresh_token}}.dump())},
      {"revoke", post("/auth/revoke", "{}", id_token)},
      {"issue a token", post("/functions/issueHookToken", R"({"data":{}})", id_token)},
      {"list tokens", post("/functions/listHookTokens", R"({"data":null})", id_token)},
      {"event stream",
       "GET /events/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + id_token + "\r\n\r\n"},
      {"absolute target", post("http://127.0.0.1/auth/anonymous", "")},
      {"unknown", post("/nothing", "")},
  };
  for (const auto& c : refused) {
    auto r = raw_unix_request(socket, c.bytes);
    EXPECT_EQ(r.status, 404) << c.what << ": " << r.body;
  }
  // The account is untouched by all of that.
  EXPECT_EQ(list_tokens(relay.port(), user).size(), 1u);

  // The token issued over TCP works on the socket, and the event shows up in the TCP event stream,
  // so both routes use the same store.
  auto r = raw_unix_request(socket, post("/notifyHook", hook_body("through the socket"), token));
  ASSERT_EQ(r.status, 200) << r.body;
  json events = stored_events(relay.port(), user);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"]["message"], "through the socket");
  // Every refusal the TCP route gives holds here too.
  EXPECT_EQ(raw_unix_request(socket, post("/notifyHook", hook_body("x"), "forged")).status, 401);
}

TEST(HookSocket, ALeftOverSocketIsReplacedAndALiveOneIsNot) {
  TempDir dir, other;
  // This is the path the relay started on dir serves, which the lstat after the kill relies on;
  // the second relay gets it explicitly but its own data directory.
  const std::string socket = (dir.path() / "hooks.sock").string();
  {
    RelayProcess first{dir.path()};
    // A second relay (its own data) may not take the socket a live one serves.
    auto r =
        run_relay({"--port", "0", "--data-dir", other.path().string(), "--hook-socket", socket});
    // A nonzero exit with this message shows the second relay found the socket live and left it in
    // place.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("another relay serves it"), std::string::npos) << r.err;
    // SIGKILL runs no handler, so the socket file stays behind for the next relay to find.
    kill(first.pid(), SIGKILL);  // gone without removing its socket
    first.stop();
  }
  struct stat st {};
  ASSERT_EQ(lstat(socket.c_str(), &st), 0) << "the killed relay's socket is left";
  // Starting on the same directory must see that nothing listens on the stale socket and bind
  // anew; the hook post below proves the new socket serves.
  RelayProcess second{dir.path()};
  User user = sign_in(second.port());
  auto r = raw_unix_request(
      socket, post("/notifyHook", hook_body("again"), issue_token(second.port(), user)));
  EXPECT_EQ(r.status, 200) << r.body;
  // A clean stop exits 0 and unlinks the socket, unlike the SIGKILL above.
  EXPECT_EQ(second.stop(), 0);
  EXPECT_NE(lstat(socket.c_str(), &st), 0) << "a relay that stops removes its socket";
}

TEST(Bounds, SignUpsPerAddressAreLimitedAndAccountsGoOn) {
  TempDir dir;
  RelayProcess relay{dir.path(), {"--signups-per-hour", "5"}};
  std::vector<User> users;
  for (int i = 0; i < 5; ++i) users.push_back(sign_in(relay.port()));
  auto r = request(relay.port(), "POST", "/auth/anonymous");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.error_status(), "RESOURCE_EXHAUSTED");
  // Users that exist keep working: refresh, tokens, posts.
  auto refreshed = request(relay.port(), "POST", "/auth/refresh",
                           json{{"refreshToken", users[0].refresh_token}}.dump());
  EXPECT_EQ(refreshed.status, 200);
  // users[4] is the last sign-up accepted before the limit, showing the limit only blocks new
  // accounts.
  std::string token = issue_token(relay.port(), users[4]);
  EXPECT_EQ(post_hook(relay.port(), token, hook_body("still")).status, 200);
}

TEST(Bounds, EachUserKeepsItsNewestEventsOnly) {
  TempDir dir;
  RelayProcess relay{dir.path(), {"--events-per-user", "5"}};
  // b posts once before a floods, so a cap that trimmed across users would remove b's event.
  User a = sign_in(relay.port()), b = sign_in(relay.port());
  std::string ta = issue_token(relay.port(), a), tb = issue_token(relay.port(), b);
  ASSERT_EQ(post_hook(relay.port(), tb, hook_body("b0")).status, 200);
  std::vector<std::string> posted;
  for (int i = 0; i < 12; ++i) {
    auto r = post_hook(relay.port(), ta, hook_body("a" + std::to_string(i)));
    ASSERT_EQ(r.status, 200) << r.body;
    posted.push_back(r.json_body()["id"]);
  }
  // With 12 posts and a cap of 5 the kept ids are posted[11] down to posted[7], newest first as
  // the snapshot lists them.
  std::vector<std::string> newest(posted.rbegin(), posted.rbegin() + 5);
  EXPECT_EQ(ids_of(stored_events(relay.port(), a)), newest);
  EXPECT_EQ(stored_events(relay.port(), b).size(), 1u) << "another user's events stay";
  // And after a restart, from what the database holds.
  relay.stop();
  // The same cap on restart; matching ids show the trimmed set is what the database holds.
  RelayProcess again{dir.path(), {"--events-per-user", "5"}};
  EXPECT_EQ(ids_of(stored_events(again.port(), a)), newest);
}

TEST(Bounds, AllStoredEventsStayWithinTheTotalSizeOldestFirst) {
  TempDir dir;
  // --max-stored-mib 1 sets a total budget of 1 MiB across all users; --rate-limit 1000 keeps the
  // per-token post limit out of the way.
  RelayProcess relay{dir.path(), {"--max-stored-mib", "1", "--rate-limit", "1000"}};
  User a = sign_in(relay.port()), b = sign_in(relay.port());
  std::string ta = issue_token(relay.port(), a), tb = issue_token(relay.port(), b);
  // 1 MiB is 1024 KiB and 1024 / 60 is about 17.07, so at most 17 padded events fit, fewer once
  // ids, names and other fields add to each.
  constexpr size_t kPad = 60 * 1024;  // ~60 KiB each: 17 fit in 1 MiB
  ASSERT_EQ(post_hook(relay.port(), tb, hook_body("b-old", kPad)).status, 200);
  std::vector<std::string> posted;
  for (int i = 0; i < 30; ++i) {
    auto r = post_hook(relay.port(), ta, hook_body("a" + std::to_string(i), kPad));
    ASSERT_EQ(r.status, 200) << r.body;
    posted.push_back(r.json_body()["id"]);
  }
  auto kept = ids_of(stored_events(relay.port(), a));
  // The range 15 to 17 allows for the per-event overhead beyond the pad.
  EXPECT_GE(kept.size(), 15u);
  EXPECT_LE(kept.size(), 17u);
  // The kept events must be the newest posted ids in reverse order, so only the oldest of a's were
  // dropped.
  EXPECT_EQ(kept, std::vector<std::string>(posted.rbegin(), posted.rbegin() + kept.size()))
      << "the newest are kept";
  // b's single event is older than every one of a's, so eviction by age across all users removes
  // it although b posted only once.
  EXPECT_TRUE(stored_events(relay.port(), b).empty()) << "the oldest of anyone goes first";
}

}  // namespace
