// Restarts, malformed requests, CORS, the command line and what reaches the log.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "relay_client.h"
#include "relay_process.h"

namespace {

// The first relay is stopped in an inner scope, and a second one then opens the same data
// directory, so everything checked afterwards must have come from disk.
TEST(RestartTest, UsersTokensAndEventsSurviveARestart) {
  TempDir dir;
  User user;
  std::string token, revoked, event_id;
  {
    RelayProcess relay{dir.path()};
    user = sign_in(relay.port());
    revoked = issue_token(relay.port(), user);
    token = issue_token(relay.port(), user, "kept");
    ASSERT_EQ(call(relay.port(), user.id_token, "revokeHookToken", json{{"token", revoked}}).status,
              200);
    auto r = post_hook(relay.port(), token, R"({"hook_event_name":"Stop","session_id":"x"})");
    ASSERT_EQ(r.status, 200);
    event_id = r.json_body()["id"];
    // Stopping inside the scope lets the exit status be checked; the destructor would discard it.
    EXPECT_EQ(relay.stop(), 0);  // a clean exit on SIGTERM
  }
  RelayProcess relay{dir.path()};
  int port = relay.port();
  // The key is kept, so ID tokens issued before the restart still hold.
  json tokens = list_tokens(port, user);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["token"], token);
  EXPECT_EQ(tokens[0]["name"], "kept");
  // The hook post used the kept token before the restart, so its last-use time has to have been
  // stored as an integer.
  EXPECT_TRUE(tokens[0]["lastUsedAt"].is_number_integer());

  // A refresh token issued by the first process must still be accepted and map to the same uid.
  auto refreshed =
      request(port, "POST", "/auth/refresh", json{{"refreshToken", user.refresh_token}}.dump());
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_EQ(refreshed.json_body()["uid"], user.uid);

  json events = stored_events(port, user);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"], event_id);
  EXPECT_EQ(events[0]["payload"]["session_id"], "x");
  // Revocation is persistent, so the revoked token is refused with 401 while the kept one still
  // works.
  EXPECT_EQ(post_hook(port, revoked, R"({"hook_event_name":"Stop"})").status, 401);
  EXPECT_EQ(post_hook(port, token, R"({"hook_event_name":"Stop"})").status, 200);
}

// Many clients at once, over several serving threads and shared commits:
// every post answered 200 is in the database afterwards, exactly once.
TEST(ConcurrencyTest, EveryAcceptedPostIsStored) {
  TempDir dir;
  std::vector<std::string> ids;
  {
    // The rate limit is raised so that 16 clients times 40 posts, 640 in all, are not refused for
    // speed.
    RelayProcess relay{dir.path(), {"--threads", "4", "--rate-limit", "10000"}};
    int port = relay.port();
    User user = sign_in(port);
    std::vector<std::string> tokens;
    for (int i = 0; i < 4; ++i) tokens.push_back(issue_token(port, user));
    std::vector<std::vector<std::string>> per_client(16);
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < 40; ++i) {
          // With c % 4, the 16 clients share the 4 tokens, four clients to each token.
          auto r = post_hook(port, tokens[c % 4], R"({"hook_event_name":"Stop"})");
          // Each thread appends only to its own per_client entry, so no lock is needed.
          if (r.status == 200) per_client[c].push_back(r.json_body()["id"]);
        }
      });
    }
    for (auto& t : clients) t.join();
    for (auto& list : per_client) ids.insert(ids.end(), list.begin(), list.end());
    // Every one of the 640 posts must have been answered 200.
    ASSERT_EQ(ids.size(), 16u * 40u);
    EXPECT_EQ(stored_events(port, user)[0]["event"], "Stop");
    // The relay is stopped before the database is opened, so all its commits are complete.
    ASSERT_EQ(relay.stop(), 0);
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir.path() / "relay.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  // A multiset rather than a set makes a row stored twice show up as a mismatch.
  std::multiset<std::string> stored;
  sqlite3_exec(
      db.get(), "SELECT id FROM events",
      [](void* out, int, char** values, char**) {
        // values[0] is the single selected column, the event id.
        static_cast<std::multiset<std::string>*>(out)->insert(values[0]);
        return 0;
      },
      &stored, nullptr);
  EXPECT_EQ(stored, std::multiset<std::string>(ids.begin(), ids.end()));
}

TEST(MalformedInputTest, EveryKindIsAnsweredAndTheRelayKeepsServing) {
  TempDir dir;
  RelayProcess relay{dir.path()};
  int port = relay.port();
  User user = sign_in(port);
  std::string token = issue_token(port, user);
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int status;  // 0: any answer, or the connection simply closed
    // Set for the two cases whose body falls short of the declared Content-Length; it is handed to
    // raw_request.
    bool half_close = false;
  } cases[] = {
      {"garbage", "\x01\x02garbage\r\n\r\n", 0},
      {"no version", "GET /\r\n\r\n", 0},
      {"unknown route", "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"wrong method", "GET /notifyHook HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"delete", "DELETE /auth/anonymous HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"prefix only", "POST /functions/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404},
      {"chunked body",
       "POST /notifyHook HTTP/1.1\r\nHost: x\r\n" + auth +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       411},
      {"hook post without a length",
       "POST /notifyHook HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n", 411},
      {"huge length",
       "POST /notifyHook HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 99999999999\r\n\r\n{}",
       0, true},
      {"long body",
       "POST /notifyHook HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 300000\r\n\r\n" +
           std::string(300000, ' '),
       413},
      {"bad length", "POST /notifyHook HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 0},
      {"short body",
       "POST /notifyHook HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 50\r\n\r\n{\"a\":", 0,
       true},
      {"nul in body",
       "POST /notifyHook HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 3\r\n\r\n" +
           std::string("{\0}", 3),
       400},
      {"header line without colon", "POST /auth/anonymous HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"bad path", "GET /%zz%00 HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"long header", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(200000, 'a') + "\r\n\r\n",
       0},
  };
  // After each case the relay must still be alive and must answer an ordinary sign-in, so no
  // malformed input may crash it or wedge it.
  for (const auto& c : cases) {
    auto r = raw_request(port, c.bytes, c.half_close);
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status) << c.what;
    }
    ASSERT_TRUE(relay.running()) << c.what;
    EXPECT_EQ(request(port, "POST", "/auth/anonymous").status, 200) << "after " << c.what;
  }
  // None of the malformed hook posts may have stored an event, though some of them carried a valid
  // token.
  EXPECT_EQ(stored_events(port, user), json::array());
  EXPECT_EQ(post_hook(port, token, R"({"hook_event_name":"Stop"})").status, 200);
}

TEST(MalformedInputTest, ClientsThatLeaveOrStopReadingDoNotHoldTheRelayUp) {
  TempDir dir;
  RelayProcess relay{dir.path(), {"--rate-limit", "10000"}};
  int port = relay.port();
  User user = sign_in(port);
  std::string token = issue_token(port, user);
  // Snapshots of about 100 KiB: the unread streams fill their sockets and
  // the relay has to hold back.
  const std::string body = R"({"hook_event_name":"Stop","pad":")" + std::string(2000, 'p') + "\"}";
  const std::string post = "POST /notifyHook HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                           token + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  // Posts whose client is gone before the answer, and streams nobody reads
  // while snapshot after snapshot is due.
  std::vector<std::unique_ptr<EventStream>> unread;
  // Each round adds a post whose sender closes without reading and an event stream nobody reads,
  // giving 40 of each.
  for (int i = 0; i < 40; ++i) {
    send_and_close(port, post);
    unread.push_back(std::make_unique<EventStream>(port, user.id_token));
  }
  // These 100 posts make a snapshot due again and again while the unread streams back up.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(post_hook(port, token, body).status, 200);
  EventStream reader(port, user.id_token);
  auto snapshot = reader.next_snapshot();
  ASSERT_TRUE(snapshot);
  // Though more than 100 posts were accepted, the snapshot is expected to carry exactly 50 events.
  EXPECT_EQ((*snapshot)["events"].size(), 50u);
  // Dropping the unread streams closes their connections, and afterwards the relay must still
  // serve at once.
  unread.clear();
  EXPECT_EQ(request(port, "POST", "/auth/anonymous").status, 200);
  EXPECT_EQ(relay.stop(), 0);
}

TEST(CorsTest, OnlyTheApplicationsOriginIsAllowed) {
  TempDir dir;
  RelayProcess relay{dir.path()};
  int port = relay.port();
  const Headers preflight = {{"Origin", "orvella://app"},
                             {"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "authorization,content-type"}};
  auto ok = request(port, "OPTIONS", "/functions/listHookTokens", "", preflight);
  EXPECT_EQ(ok.status, 204);
  // The allowed origin is echoed back exactly, not replaced by a wildcard.
  EXPECT_EQ(ok.headers["access-control-allow-origin"], "orvella://app");
  EXPECT_NE(ok.headers["access-control-allow-headers"].find("Authorization"), std::string::npos);
  EXPECT_NE(ok.headers["access-control-allow-headers"].find("Content-Type"), std::string::npos);
  EXPECT_NE(ok.headers["access-control-allow-methods"].find("POST"), std::string::npos);

  auto signed_in = request(port, "POST", "/auth/anonymous", "", {{"Origin", "orvella://app"}});
  EXPECT_EQ(signed_in.status, 200);
  EXPECT_EQ(signed_in.headers["access-control-allow-origin"], "orvella://app");
  auto stream_pre =
      request(port, "OPTIONS", "/events/stream", "",
              {{"Origin", "orvella://app"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(stream_pre.status, 204);

  // A foreign origin, the literal "null" origin and a lookalike that only extends the allowed one
  // must all be refused with 403, both for preflights and for real requests.
  for (const char* origin : {"https://evil.example", "null", "orvella://app.evil"}) {
    auto refused = request(port, "OPTIONS", "/functions/listHookTokens", "",
                           {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(refused.status, 403) << origin;
    EXPECT_EQ(refused.headers.count("access-control-allow-origin"), 0u);
    EXPECT_EQ(request(port, "POST", "/auth/anonymous", "", {{"Origin", origin}}).status, 403);
  }
  // Requests without an Origin (curl, the hook command) are not affected.
  EXPECT_EQ(request(port, "POST", "/auth/anonymous").status, 200);
}

TEST(CorsTest, AllowOriginReplacesTheDefaultAndRepeats) {
  TempDir dir;
  // Passing --allow-origin twice must allow both values, and the default is then no longer
  // implied.
  RelayProcess relay{
      dir.path(), {"--allow-origin", "http://localhost:5173", "--allow-origin", "orvella://app"}};
  for (const char* origin : {"http://localhost:5173", "orvella://app"}) {
    auto r = request(relay.port(), "POST", "/auth/anonymous", "", {{"Origin", origin}});
    EXPECT_EQ(r.status, 200) << origin;
    EXPECT_EQ(r.headers["access-control-allow-origin"], origin);
  }
}

TEST(CommandLineTest, BadArgumentsAndABusyDataDirAreClearErrors) {
  TempDir dir;
  const std::string d = dir.path().string();
  // `status` is the expected exit code: 2 for usage errors and 1 for failures at start-up. `says`
  // must appear in stderr.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"--port", "70000", "--data-dir", d}, 2, "--port"},
      {{"--port", "x", "--data-dir", d}, 2, "--port"},
      {{"--bogus"}, 2, "--bogus"},
      {{"--port"}, 2, "--port"},
      {{"--listen", "example.com", "--port", "0", "--data-dir", d}, 1, "--listen"},
      {{"--data-dir", "/proc/no/such/dir"}, 1, "data directory"},
  };
  for (const auto& c : cases) {
    auto run = run_relay(c.args);
    // The first argument labels the case in failure output.
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // While `first` holds the data directory, a second relay on it must exit with status 1 and name
  // the reason.
  RelayProcess first{dir.path()};
  auto second = run_relay({"--port", "0", "--data-dir", d});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another relay"), std::string::npos) << second.err;
  EXPECT_EQ(run_relay({"--help"}).status, 0);
}

TEST(LogTest, NoTokenOrBodyReachesTheLog) {
  // The log is written in a separate scratch directory, so it lies outside the relay's data
  // directory.
  TempDir dir, scratch;
  auto log = scratch.path() / "stderr.txt";
  std::vector<std::string> secrets;
  {
    RelayProcess relay{dir.path(), {}, log};
    int port = relay.port();
    User user = sign_in(port);
    std::string token = issue_token(port, user);
    // The marker string stands in for body content; none of these strings may appear anywhere in
    // stderr.
    secrets = {user.id_token, user.refresh_token, token, "body-marker-7781"};
    // The posts that follow reach the relay's error paths in turn: a valid post, malformed JSON, a
    // wrong token, a bad ID token, a bad refresh token and an unparsable request line.
    post_hook(port, token, R"({"hook_event_name":"Stop","secret":"body-marker-7781"})");
    post_hook(port, token, R"({"body-marker-7781")");
    post_hook(port, "wrong-" + token, "{}");
    call(port, user.id_token + "x", "listHookTokens");
    request(port, "POST", "/auth/refresh", R"({"refreshToken":"body-marker-7781"})");
    raw_request(port, "GARBAGE body-marker-7781\r\n\r\n");
    // Stopping before the log is read ensures that the relay has finished writing to it.
    relay.stop();
  }
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  for (const auto& s : secrets) EXPECT_EQ(text.str().find(s), std::string::npos) << s;
}

}  // namespace
