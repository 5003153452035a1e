// notifyHook: the hook command's posts, and every way one is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "relay_client.h"
#include "relay_process.h"

namespace {

// The command line the hooks screen puts into Claude Code's settings.
std::string hook_command_line(const std::string& url, const std::string& token) {
  // URL and token sit inside single quotes, so neither may contain one; --data-binary @- sends
  // stdin byte for byte, and -sS hides progress but still prints errors.
  return "curl -sS -X POST '" + url + "' -H 'Authorization: Bearer " + token +
         "' -H 'Content-Type: application/json' --data-binary @-";
}

// Runs `command` through the shell with `input` on its stdin; returns stdout.
std::string run_with_stdin(const std::string& command, const std::string& input,
                           const std::filesystem::path& scratch) {
  // stdin comes from a file the shell redirects, so the test never writes to and reads from the
  // child at once.
  auto in = scratch / "stdin.json";
  std::ofstream(in, std::ios::binary) << input;
  // popen with "r" captures only stdout; the command's stderr goes to the test's own.
  FILE* p = popen((command + " < '" + in.string() + "'").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the shell; its exit status is dropped, so callers judge only by the output.
  pclose(p);
  return out;
}

class NotifyHookTest : public ::testing::Test {
 protected:
  TempDir dir, scratch;
  RelayProcess relay{dir.path()};
  int port = relay.port();
  User user = sign_in(port);
  std::string token = issue_token(port, user);
};

TEST_F(NotifyHookTest, TheSnippetsCurlCommandStoresEachHookEvent) {
  // The same URL the snippet puts in the settings.
  const std::string url = relay.url() + "/notifyHook";
  const json posts[] = {
      {{"session_id", "s-1"}, {"hook_event_name", "Stop"}, {"stop_hook_active", false}},
      {{"session_id", "s-1"}, {"hook_event_name", "SubagentStop"}},
      {{"session_id", "s-1"},
       {"hook_event_name", "Notification"},
       {"message", "Claude needs your permission to use Bash"}},
  };
  std::vector<std::string> ids;
  for (const auto& body : posts) {
    // Parsing with exceptions off gives a discarded value on bad output, which fails the is_object
    // check instead of throwing.
    json answer = json::parse(
        run_with_stdin(hook_command_line(url, token), body.dump(), scratch.path()), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << body;
    EXPECT_EQ(answer["ok"], true);
    ids.push_back(answer["id"]);
  }

  json events = stored_events(port, user);
  ASSERT_EQ(events.size(), 3u);
  const char* names[] = {"Notification", "SubagentStop", "Stop"};  // newest first
  for (int i = 0; i < 3; ++i) {
    // Events come newest first and posts oldest first, so event i matches post 2 - i.
    EXPECT_EQ(events[i]["id"], ids[2 - i]);
    EXPECT_EQ(events[i]["event"], names[i]);
    // The payload is stored exactly as posted, fields the relay does not read included.
    EXPECT_EQ(events[i]["payload"], posts[2 - i]);
    EXPECT_TRUE(events[i]["receivedAt"].is_number_integer());
  }
  EXPECT_EQ(events[0]["payload"]["message"], "Claude needs your permission to use Bash");

  json listed = list_tokens(port, user);
  // The token's lastUsedAt equals the newest event's receivedAt, the same timestamp for both.
  EXPECT_EQ(listed[0]["lastUsedAt"], events[0]["receivedAt"]);
}

TEST_F(NotifyHookTest, EventNameIsUnknownWithoutATextHookEventName) {
  // First no hook_event_name, then a number in its place; both are stored with event "unknown".
  ASSERT_EQ(post_hook(port, token, R"({"session_id":"s"})").status, 200);
  ASSERT_EQ(post_hook(port, token, R"({"hook_event_name":7})").status, 200);
  json events = stored_events(port, user);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "unknown");
  EXPECT_EQ(events[1]["event"], "unknown");
  // The non-text field stays in the payload as posted.
  EXPECT_EQ(events[0]["payload"], json({{"hook_event_name", 7}}));
}

TEST_F(NotifyHookTest, RevokedUnknownAndMissingTokensAreRefusedAndNothingIsStored) {
  ASSERT_EQ(post_hook(port, token, R"({"hook_event_name":"Stop"})").status, 200);
  // The token posted once before being revoked, so the refusals below come from the revoke.
  ASSERT_EQ(call(port, user.id_token, "revokeHookToken", json{{"token", token}}).status, 200);

  // The revoked token, through the snippet's own command as well.
  std::string out = run_with_stdin(hook_command_line(relay.url() + "/notifyHook", token),
                                   R"({"hook_event_name":"Stop"})", scratch.path());
  // Without -f curl prints the relay's error body on stdout, so the status can be read from it.
  EXPECT_EQ(json::parse(out, nullptr, false)["error"]["status"], "UNAUTHENTICATED") << out;
  // The id token is refused here too: only hook tokens post hooks.
  for (const std::string& bad : {token, std::string("made-up"), user.id_token}) {
    auto r = post_hook(port, bad, R"({"hook_event_name":"Stop"})");
    EXPECT_EQ(r.status, 401) << bad;
    EXPECT_EQ(r.error_status(), "UNAUTHENTICATED");
  }
  // No Authorization header at all.
  EXPECT_EQ(request(port, "POST", "/notifyHook", R"({"hook_event_name":"Stop"})").status, 401);
  // Only the post made before the revoke is stored.
  EXPECT_EQ(stored_events(port, user).size(), 1u);
}

TEST_F(NotifyHookTest, BodiesThatAreNotAJsonObjectAreRefused) {
  // Each body fails to parse, parses to something other than an object, or nests too deep; the
  // last is an object refused for its 100 levels of arrays alone.
  const std::string bodies[] = {
      "[]",
      "\"Stop\"",
      "42",
      "null",
      "true",
      "{",
      "{\"a\":1}x",
      "",
      "{'a':1}",
      "{\"a\":\"\xff\"}",                                               // not UTF-8
      std::string(200, '[') + std::string(200, ']'),                    // an array, and deep
      "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}",  // too deep
  };
  for (const auto& body : bodies) {
    auto r = post_hook(port, token, body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(r.error_status(), "INVALID_ARGUMENT");
  }
  EXPECT_EQ(stored_events(port, user), json::array());
  // A refused body does not count as a use of the token.
  EXPECT_TRUE(list_tokens(port, user)[0]["lastUsedAt"].is_null());
}

TEST_F(NotifyHookTest, BodiesOver64KiBAreRefusedUpTo64KiBAccepted) {
  auto object_of_size = [](size_t n) {
    std::string head = R"({"hook_event_name":"Stop","pad":")";
    // The head and the closing quote and brace are subtracted, so the result is exactly n bytes;
    // the head is 33 bytes, so for 65536 the pad is 65501 characters.
    return head + std::string(n - head.size() - 2, 'x') + "\"}";
  };
  // Exactly 64 KiB is accepted; one byte more gives 413.
  EXPECT_EQ(post_hook(port, token, object_of_size(64 * 1024)).status, 200);
  auto over = post_hook(port, token, object_of_size(64 * 1024 + 1));
  EXPECT_EQ(over.status, 413);
  // Only that some error status is given.
  EXPECT_FALSE(over.error_status().empty());
  // curl waits for "100 Continue" on large bodies; the refusal must come instead.
  std::string out =
      run_with_stdin(hook_command_line(relay.url() + "/notifyHook", token) + " -w ' %{http_code}'",
                     object_of_size(200 * 1024), scratch.path());
  EXPECT_NE(out.find(" 413"), std::string::npos) << out;
  // Only the 64 KiB post was stored.
  EXPECT_EQ(stored_events(port, user).size(), 1u);
}

TEST_F(NotifyHookTest, SixtyPostsAMinutePerTokenThenRefused) {
  json last;
  for (int i = 0; i < 60; ++i) {
    // All 60 posts fall within the minute; the ASSERT reports the index of the first refusal.
    auto r = post_hook(port, token, R"({"hook_event_name":"Stop"})");
    ASSERT_EQ(r.status, 200) << i;
    last = r.json_body()["id"];
  }
  auto over = post_hook(port, token, R"({"hook_event_name":"Notification"})");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.error_status(), "RESOURCE_EXHAUSTED");
  EXPECT_EQ(stored_events(port, user)[0]["id"], last);  // the refused post left nothing

  // The limit is per token: the user's other token still posts.
  std::string other = issue_token(port, user);
  auto ok = post_hook(port, other, R"({"hook_event_name":"SubagentStop"})");
  ASSERT_EQ(ok.status, 200);
  // The other token's post is now the newest event.
  EXPECT_EQ(stored_events(port, user)[0]["id"], ok.json_body()["id"]);
}

}  // namespace
