// Ending connections: by the user, by the server, by the network.
#include <sys/wait.h>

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

// End of input with connections whose shells stream, a local session that
// streams and a call still running: the call is answered, and the bridge
// exits with status 0 once the connections and the session have ended.
// Run several times: the fault was in the order of the threads' ends.
TEST_F(DisconnectTest, EndOfInputAnswersRunningCallsAndExitsCleanly) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    BridgeClient exiting(sshd.env());
    // About 1 MB/s each: output is on its way at every moment of the exit.
    const std::string stream = "while :; do seq 1 20000; sleep 0.1; done";
    std::vector<std::string> shells;
    int64_t running = 0;
    for (int c = 0; c < 2; ++c) {
      auto session = exiting.call("ssh_connect", {{"host", "127.0.0.1"},
                                                  {"port", sshd.port()},
                                                  {"username", TestUser::get().name},
                                                  {"auth", key_auth(TestKeys::get().ed25519)}});
      ASSERT_TRUE(session.ok) << session.error;
      for (int s = 0; s < 2; ++s) {
        auto shell = exiting.call("ssh_open_shell",
                                  {{"sessionId", session.value}, {"cols", 80}, {"rows", 24}});
        ASSERT_TRUE(shell.ok) << shell.error;
        shells.push_back(shell.value.get<std::string>());
        ASSERT_TRUE(
            exiting.call("ssh_shell_write", {{"shellId", shells.back()}, {"data", stream + "\n"}})
                .ok);
      }
      if (c == 0) {
        // Answered only after the input has ended.
        running = exiting.send("ssh_exec",
                               {{"sessionId", session.value}, {"command", "sleep 2; echo slept"}});
      }
    }
    auto local = exiting.call("local_spawn", {{"command", {"sh", "-c", stream}}});
    ASSERT_TRUE(local.ok) << local.error;
    for (const auto& shell : shells)
      ASSERT_TRUE(exiting.wait_event("ssh-shell-output",
                                     [&](const Json& p) { return p["shellId"] == shell; }));
    ASSERT_TRUE(exiting.wait_event("local-pty-output"));
    auto status = exiting.finish(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running 30 s after the end of its input";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << (WIFSIGNALED(*status) ? "killed by signal " + std::to_string(WTERMSIG(*status))
                                 : "exit status " + std::to_string(WEXITSTATUS(*status)));
    auto answer = exiting.wait(running, std::chrono::seconds(1));
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value, "slept\n");
  }
}

}  // namespace
}  // namespace plovrin::testing
