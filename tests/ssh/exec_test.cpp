// One-shot commands against a real sshd.
#include "ssh_env.h"

namespace plovrin::testing {
namespace {

class ExecTest : public SshTest {};

TEST_F(ExecTest, CollectsBothStreamsAsText) {
  auto session = connected();
  struct Case {
    const char* command;
    std::string output;
  };
  const Case cases[] = {
      {"true", ""},
      {"echo out; sleep 0.2; echo err >&2; sleep 0.2; echo out2", "out\nerr\nout2\n"},
      {"printf 'a\\377b\\343\\201'",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"echo failing; exit 3", "failing\n"},
  };
  for (const auto& c : cases) {
    auto a = exec(session, c.command);
    ASSERT_TRUE(a.ok) << c.command << ": " << a.error;
    EXPECT_EQ(a.value, c.output) << c.command;
  }
  auto missing = exec(session, "no-such-program-here");
  ASSERT_TRUE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("not found"), std::string::npos);
  auto big = exec(session, "head -c 6000000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(big.ok);
  EXPECT_EQ(big.value.get<std::string>(), std::string(6000000, 'x'));
}

// Standard error printed before, between and after standard output comes
// after all of it when asked, whatever order the packets arrived in.
TEST_F(ExecTest, StandardErrorLastKeepsTheOutputWhole) {
  auto session = connected();
  const std::string command =
      "echo e1 >&2; sleep 0.2; echo o1; sleep 0.2; echo e2 >&2; sleep 0.2; echo o2";
  for (auto [flag, output] :
       {std::pair{Json(true), "o1\no2\ne1\ne2\n"}, std::pair{Json(false), "e1\no1\ne2\no2\n"},
        std::pair{Json(nullptr), "e1\no1\ne2\no2\n"}}) {
    auto a = bridge.call("ssh_exec",
                         {{"sessionId", session}, {"command", command}, {"stderrLast", flag}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, output) << flag.dump();
  }
  auto refused =
      bridge.call("ssh_exec", {{"sessionId", session}, {"command", "true"}, {"stderrLast", "yes"}});
  EXPECT_EQ(refused.error,
            "invalid args `stderrLast` for command `ssh_exec`: invalid type: string \"yes\", "
            "expected a boolean");
}

TEST_F(ExecTest, ManyAtOnceOnOneConnection) {
  auto session = connected();
  std::vector<int64_t> calls;
  for (int i = 0; i < 12; ++i)
    calls.push_back(bridge.send(
        "ssh_exec", {{"sessionId", session}, {"command", "sleep 0.3; echo " + std::to_string(i)}}));
  for (int i = 0; i < 12; ++i) {
    auto a = bridge.wait(calls[i]);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, std::to_string(i) + "\n");
  }
}

TEST_F(ExecTest, UnknownSessionsAreNamedExactly) {
  connected();
  for (std::string id : {"", "SSH-1", "ssh-01", "ssh-2"}) {
    EXPECT_EQ(exec(id, "true").error, "Session not found: " + id);
    EXPECT_EQ(bridge.call("ssh_open_shell", {{"sessionId", id}, {"cols", 80}, {"rows", 24}}).error,
              "Session not found: " + id);
  }
}

// A command that never stops writing: the call fails at the bound, the bridge
// does not grow past it, the remote command is ended with its channel and the
// connection goes on.
TEST_F(ExecTest, OutputWithoutEndFailsAtTheBound) {
  auto session = connected();
  auto a = bridge.call("ssh_exec", {{"sessionId", session}, {"command", "exec yes rt-exec-bound"}},
                       std::chrono::seconds(120));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Exec failed: the command's output passed 64 MiB; its channel was closed");
  EXPECT_LT(resident_bytes(bridge.pid()), size_t{400} << 20);
  std::string left;
  for (int i = 0; i < 50; ++i) {
    left = exec(session, "pgrep -f '[r]t-exec-bound' || echo gone").value.get<std::string>();
    if (left == "gone\n") break;
    usleep(100000);
  }
  EXPECT_EQ(left, "gone\n");
}

// A caller's time limit ends the command on the server: the call fails at
// the limit, the remote process is hung up with its channel, and the
// connection goes on. Without a limit a slow command still runs to its end.
TEST_F(ExecTest, ATimeLimitHangsUpTheCommand) {
  auto session = connected();
  const auto start = std::chrono::steady_clock::now();
  auto a = bridge.call(
      "ssh_exec",
      {{"sessionId", session}, {"command", "sleep 30; echo rt-exec-late"}, {"timeoutMs", 1500}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.error,
            "Exec timed out after 1500 ms; the command was hung up and its channel closed");
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  std::string left;
  for (int i = 0; i < 50; ++i) {
    left = exec(session, "pgrep -f '[r]t-exec-late' || echo gone").value.get<std::string>();
    if (left == "gone\n") break;
    usleep(100000);
  }
  EXPECT_EQ(left, "gone\n");
  auto slow = bridge.call(
      "ssh_exec", {{"sessionId", session}, {"command", "sleep 2; echo late"}, {"timeoutMs", 8000}});
  EXPECT_EQ(slow.value, "late\n");
}

TEST_F(ExecTest, ACutConnectionReturnsThePartialOutput) {
  auto session = connected();
  // The command kills its own server process once its first line is out.
  auto a = exec(session, "echo start; sleep 1; kill -9 $PPID; sleep 5; echo never");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, "start\n");
  EXPECT_TRUE(bridge.wait_event("ssh-status", [&](const Json& p) {
    return p["sessionId"] == session && p["status"] == "disconnected";
  }));
}

}  // namespace
}  // namespace plovrin::testing
