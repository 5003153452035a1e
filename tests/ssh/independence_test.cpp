// Calls that wait on a server hold up nobody else: stuck one-shot commands, a
// shell that reads none of its input. Through the bridge, against a real sshd.
#include <chrono>

#include "ssh_env.h"

namespace plovrin::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An answer that waited for nothing comes well within this even on a loaded
// machine under a sanitizer; one held behind what the tests leave stuck
// would take the stuck commands' 20 s or the stuck shell's 600 s.
constexpr milliseconds kAtOnce{10'000};

class IndependenceTest : public SshTest {
 protected:
  // The answer to `cmd` and how long it took.
  std::pair<Answer, milliseconds> timed(const std::string& cmd, const Json& args) {
    auto start = Clock::now();
    auto a = bridge.call(cmd, args);
    return {a, std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
  }
};

TEST_F(IndependenceTest, StuckCommandsDelayNobody) {
  std::vector<std::string> busy;
  for (int i = 0; i < 4; ++i) busy.push_back(connected());
  auto idle = connected();
  // Six remote commands that do not end soon on each of four connections:
  // more than the dispatcher has threads.
  for (int i = 0; i < 24; ++i)
    bridge.send("ssh_exec", {{"sessionId", busy[i % 4]}, {"command", "sleep 20"}});
  auto [echo, echo_took] = timed("ssh_exec", {{"sessionId", idle}, {"command", "echo hi"}});
  ASSERT_TRUE(echo.ok) << echo.error;
  EXPECT_EQ(echo.value, "hi\n");
  EXPECT_LT(echo_took, kAtOnce);
  // On a busy connection too: its other channels are not waited for.
  auto [also, also_took] = timed("ssh_exec", {{"sessionId", busy[0]}, {"command", "echo also"}});
  EXPECT_EQ(also.value, "also\n") << also.error;
  EXPECT_LT(also_took, kAtOnce);
  auto [local, local_took] = timed("local_spawn", {{"command", {"sleep", "5"}}});
  ASSERT_TRUE(local.ok) << local.error;
  EXPECT_LT(local_took, kAtOnce);
  EXPECT_TRUE(bridge.call("local_disconnect", {{"sessionId", local.value}}).ok);
  auto [gone, gone_took] = timed("ssh_disconnect", {{"sessionId", busy[1]}});
  EXPECT_TRUE(gone.ok);
  EXPECT_LT(gone_took, kAtOnce);
}

TEST_F(IndependenceTest, ShellThatReadsNothingDelaysOnlyItself) {
  auto session = connected();
  auto stuck = open_shell(session), other = open_shell(session);
  // It reads the first megabyte of what it is given, then nothing more.
  write(stuck,
        "stty raw -echo; printf 'RE''ADY'; head -c 1000000 >/dev/null; printf 'RE''AD'; sleep "
        "600\n");
  output_until(stuck, "READY");
  write(other, "stty raw -echo; printf 'RE''ADY'; cat\n");
  output_until(other, "READY");

  const size_t paste = size_t{8} << 20;
  auto big =
      bridge.send("ssh_shell_write", {{"shellId", stuck}, {"data", std::string(paste, 'p')}});
  ASSERT_NE(output_until(stuck, "READ"), "") << "the paste did not start";
  // Its own later writes wait behind it; everything else answers at once.
  auto later = bridge.send("ssh_shell_write", {{"shellId", stuck}, {"data", "x"}});
  auto [exec, exec_took] = timed("ssh_exec", {{"sessionId", session}, {"command", "echo hi"}});
  EXPECT_EQ(exec.value, "hi\n") << exec.error;
  EXPECT_LT(exec_took, kAtOnce);
  auto [typed, typed_took] = timed("ssh_shell_write", {{"shellId", other}, {"data", "typed"}});
  EXPECT_TRUE(typed.ok) << typed.error;
  EXPECT_LT(typed_took, kAtOnce);
  EXPECT_NE(output_until(other, "typed"), "");
  auto [resized, resized_took] =
      timed("ssh_shell_resize", {{"shellId", other}, {"cols", 100}, {"rows", 30}});
  EXPECT_TRUE(resized.ok) << resized.error;
  EXPECT_LT(resized_took, kAtOnce);
  auto [gone, gone_took] = timed("ssh_disconnect", {{"sessionId", session}});
  EXPECT_TRUE(gone.ok);
  EXPECT_LT(gone_took, kAtOnce);

  // The paste was cut by the disconnect: the error says so, and how much went.
  auto cut = bridge.wait(big, std::chrono::seconds(10));
  ASSERT_FALSE(cut.ok);
  EXPECT_EQ(cut.error.rfind("Write failed: the connection was closed; ", 0), 0u) << cut.error;
  EXPECT_NE(cut.error.find(" of " + std::to_string(paste) + " bytes were sent"), std::string::npos)
      << cut.error;
  EXPECT_EQ(cut.error.find("NoError"), std::string::npos) << cut.error;
  auto after = bridge.wait(later, std::chrono::seconds(10));
  EXPECT_EQ(after.error, "Write failed: the connection was closed; 0 of 1 bytes were sent");
}

TEST_F(IndependenceTest, WritesOfOneShellKeepTheirOrderAcrossTheWindow) {
  auto session = connected();
  auto shell = open_shell(session);
  write(shell, "stty raw -echo; printf 'RE''ADY'; cat\n");
  output_until(shell, "READY");
  // Pieces larger than the server's window, sent without waiting: cat echoes
  // them in the order they were written.
  std::vector<int64_t> calls;
  std::string expected;
  for (char c : std::string("abcdef")) {
    std::string piece(700000, c);
    expected += piece;
    calls.push_back(bridge.send("ssh_shell_write", {{"shellId", shell}, {"data", piece}}));
  }
  std::string echoed;
  while (echoed.size() < expected.size()) {
    auto e = bridge.wait_event(
        "ssh-shell-output", [&](const Json& p) { return p["shellId"] == shell; },
        std::chrono::seconds(30));
    ASSERT_TRUE(e) << echoed.size() << " bytes came back";
    echoed += (*e)["data"].get<std::string>();
  }
  EXPECT_TRUE(echoed == expected);
  for (auto id : calls) EXPECT_TRUE(bridge.wait(id).ok);
}

}  // namespace
}  // namespace plovrin::testing
