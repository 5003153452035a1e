// GET /events/stream: snapshots of the newest 50 events, live, per user.
#include <gtest/gtest.h>

#include "relay_client.h"
#include "relay_process.h"

namespace {

// Checks the server-sent event stream: a snapshot comes at connect and another after each post, a
// snapshot holds at most 50 events newest first, and each stream shows only its own user's events.
// The fixture starts a relay, signs one user in and issues one hook token; its post helper sends a
// hook event by name and returns the new event's id, or an empty string when the answer has none.
// next_snapshot reads snapshots in arrival order, so each call in a test lines up with one
// expected snapshot.
class EventStreamTest : public ::testing::Test {
 protected:
  TempDir dir;
  // A high limit lets one token post the 60 events the snapshot must cut to 50.
  RelayProcess relay{dir.path(), {"--rate-limit", "1000"}};
  int port = relay.port();
  User user = sign_in(port);
  std::string token = issue_token(port, user);

  std::string post(const std::string& name) {
    auto r = post_hook(port, token, json{{"hook_event_name", name}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body().value("id", "");
  }
};

// Reads the events array inside a snapshot object, where the bounds tests get the array directly.
std::vector<std::string> ids_of(const json& snapshot) {
  std::vector<std::string> ids;
  for (const auto& e : snapshot["events"]) ids.push_back(e["id"]);
  return ids;
}

TEST_F(EventStreamTest, FirstSnapshotAtConnectThenOneAfterEachPost) {
  EventStream stream(port, user.id_token);
  ASSERT_EQ(stream.status(), 200);
  // rfind at position 0 is a prefix check, so a parameter after the media type still passes.
  EXPECT_EQ(stream.headers().at("content-type").rfind("text/event-stream", 0), 0u);
  auto first = stream.next_snapshot();
  ASSERT_TRUE(first);
  // A user with no events still gets a snapshot at connect, holding an empty array.
  EXPECT_EQ(*first, json({{"events", json::array()}}));

  std::string stop = post("Stop");
  auto second = stream.next_snapshot();
  ASSERT_TRUE(second);
  EXPECT_EQ(ids_of(*second), std::vector<std::string>{stop});

  std::string note = post("Notification");
  auto third = stream.next_snapshot();
  ASSERT_TRUE(third);
  // Newest first: the Notification posted last comes before the earlier Stop.
  EXPECT_EQ(ids_of(*third), (std::vector<std::string>{note, stop}));
  EXPECT_EQ((*third)["events"][0]["event"], "Notification");
}

TEST_F(EventStreamTest, SnapshotsHoldTheNewest50NewestFirst) {
  std::vector<std::string> posted;
  // posted holds the 60 ids oldest first; the names alternate so events differ by type as well as
  // id.
  for (int i = 0; i < 60; ++i) posted.push_back(post(i % 2 ? "Stop" : "SubagentStop"));
  EventStream stream(port, user.id_token);
  auto first = stream.next_snapshot();
  ASSERT_TRUE(first);
  // The first snapshot should be posted[59] down to posted[10].
  std::vector<std::string> newest(posted.rbegin(), posted.rbegin() + 50);
  EXPECT_EQ(ids_of(*first), newest);

  std::string latest = post("Stop");
  auto next = stream.next_snapshot();
  ASSERT_TRUE(next);
  auto ids = ids_of(*next);
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids[0], latest);
  EXPECT_EQ(ids[1], posted.back());
  // One more post moves the window by one: latest, then posted[59] down to posted[11]; posted[10]
  // falls out of the snapshot.
  EXPECT_EQ(ids[49], posted[11]);
}

TEST_F(EventStreamTest, EachUserStreamsOnlyItsOwnEvents) {
  User other = sign_in(port);
  std::string other_token = issue_token(port, other);
  EventStream mine(port, user.id_token), theirs(port, other.id_token),
      mine_too(port, user.id_token);
  // Each stream's first snapshot is consumed here so the next one read reflects the posts below.
  for (auto* s : {&mine, &theirs, &mine_too}) ASSERT_TRUE(s->next_snapshot());

  std::string id = post("Stop");
  auto their_post = post_hook(port, other_token, R"({"hook_event_name":"Notification"})");
  ASSERT_EQ(their_post.status, 200);

  // Both open streams of the same user receive the update from its post.
  for (auto* s : {&mine, &mine_too}) {
    auto snap = s->next_snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(ids_of(*snap), std::vector<std::string>{id});
  }
  // The other user's first snapshot after connect holds its own event only.
  auto snap = theirs.next_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(ids_of(*snap), std::vector<std::string>{their_post.json_body()["id"]});
}

TEST_F(EventStreamTest, RefusesAStreamWithoutAValidIdToken) {
  // Only an id token opens a stream; a malformed string, a hook token and a refresh token each get
  // 401.
  for (const std::string& bad : {std::string("nope"), token, user.refresh_token}) {
    EventStream stream(port, bad);
    EXPECT_EQ(stream.status(), 401);
  }
}

TEST(EventStreamKeepAliveTest, IdleStreamsGetKeepAliveComments) {
  TempDir dir;
  // A short keep-alive setting yields two keep-alive comments within the reader's timeout;
  // next_message returns them as raw comment text, which next_snapshot would skip.
  RelayProcess relay{dir.path(), {"--keep-alive", "1"}};
  User user = sign_in(relay.port());
  EventStream stream(relay.port(), user.id_token);
  ASSERT_TRUE(stream.next_snapshot());
  EXPECT_EQ(stream.next_message(), ": keep-alive");
  EXPECT_EQ(stream.next_message(), ": keep-alive");
}

}  // namespace
