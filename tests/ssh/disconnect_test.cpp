// Ending connections: by the user, by the server, by the network.
#include "ssh_env.h"

namespace plovrin::testing {
namespace {

class DisconnectTest : public SshTest {};

bool is_closed(const Json& p, const std::string& id) {
  return p["sessionId"] == id && p["message"] == "SSH session closed";
}

TEST_F(DisconnectTest, UnknownIdStillAnnounced) {
  auto a = bridge.call("ssh_disconnect", {{"sessionId", "ssh-42"}});
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  auto e = bridge.wait_event("ssh-status");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->dump(),
            R"({"sessionId":"ssh-42","status":"disconnected","message":"Disconnected by user"})");
}

TEST_F(DisconnectTest, UserDisconnectEndsShellsAndTellsTheServer) {
  auto session = connected();
  auto one = open_shell(session), two = open_shell(session);
  // A shell that has just received half a character.
  write(one, "printf 'a\\343'; echo; echo E''ND\n");
  output_until(one, "END");
  ASSERT_TRUE(bridge.call("ssh_disconnect", {{"sessionId", session}}).ok);
  ASSERT_TRUE(bridge.call("ssh_disconnect", {{"sessionId", session}}).ok);
  int by_user = 0, closed = 0;
  while (by_user < 2 || closed < 1) {
    auto e = bridge.wait_event("ssh-status");
    ASSERT_TRUE(e) << by_user << " " << closed;
    EXPECT_FALSE(e->contains("shellId")) << e->dump();
    (*e)["message"] == "SSH session closed" ? ++closed : ++by_user;
  }
  for (const auto& shell : {one, two}) {
    EXPECT_EQ(bridge.call("ssh_shell_write", {{"shellId", shell}, {"data", "x"}}).error,
              "Shell not found: " + shell);
    EXPECT_TRUE(bridge.call("ssh_shell_close", {{"shellId", shell}}).ok);
  }
  EXPECT_EQ(exec(session, "true").error, "Session not found: " + session);
  // One disconnect message, reason 11 with our description.
  for (int i = 0; i < 200 && sshd.log().find("Disconnected by user") == std::string::npos; ++i)
    usleep(50000);
  auto log = sshd.log();
  EXPECT_NE(log.find(":11: Disconnected by user"), std::string::npos) << log;
}

TEST_F(DisconnectTest, ServerKilledMidSession) {
  auto session = connected();
  auto shell = open_shell(session);
  sshd.kill_all();
  auto e = bridge.wait_event("ssh-status", [&](const Json& p) { return is_closed(p, session); });
  ASSERT_TRUE(e);
  EXPECT_EQ(exec(session, "true").error, "Session not found: " + session);
  EXPECT_EQ(bridge.call("ssh_shell_write", {{"shellId", shell}, {"data", "x"}}).error,
            "Shell not found: " + shell);
}

TEST_F(DisconnectTest, NetworkCutAndSilentPeer) {
  TcpProxy proxy(sshd.port());
  auto cut = connect(key_auth(TestKeys::get().ed25519), "127.0.0.1", proxy.port());
  auto silent = connect(key_auth(TestKeys::get().ed25519), "127.0.0.1", proxy.port());
  ASSERT_TRUE(cut.ok && silent.ok) << cut.error << silent.error;
  // Both go through the proxy; cut one connection's worth by closing all, after
  // freezing is tested on a second proxy below.
  proxy.cut();
  for (const auto& id : {cut.value.get<std::string>(), silent.value.get<std::string>()})
    EXPECT_TRUE(bridge.wait_event("ssh-status", [&](const Json& p) { return is_closed(p, id); }));

  // A connection that stays idle meanwhile must survive the keep-alive.
  auto idle = connected();
  TcpProxy frozen(sshd.port());
  auto gone = connect(key_auth(TestKeys::get().ed25519), "127.0.0.1", frozen.port());
  ASSERT_TRUE(gone.ok) << gone.error;
  auto shell = open_shell(gone.value);
  frozen.freeze();
  // Nothing arrives any more and nothing closes: the keep-alive notices.
  auto e = bridge.wait_event(
      "ssh-status", [&](const Json& p) { return is_closed(p, gone.value); },
      std::chrono::seconds(60));
  ASSERT_TRUE(e) << "not reported within a minute";
  EXPECT_EQ(bridge.call("ssh_shell_write", {{"shellId", shell}, {"data", "x"}}).error,
            "Shell not found: " + shell);
  EXPECT_EQ(exec(idle, "echo alive").value, "alive\n");
}

}  // namespace
}  // namespace plovrin::testing
