// Interactive shells against a real sshd, through the bridge.
#include "ssh_env.h"

namespace plovrin::testing {
namespace {

class ShellTest : public SshTest {
 protected:
  int shell_closed_events() {
    int n = 0;
    for (const auto& e : bridge.events("ssh-status")) n += e["status"] == "shellClosed";
    return n;
  }
};

TEST_F(ShellTest, RoundTripAndResize) {
  auto session = connected();
  auto shell = open_shell(session, 100, 40);
  write(shell, "stty size; echo do''ne\n");
  auto out = output_until(shell, "done");
  EXPECT_NE(out.find("40 100"), std::string::npos) << out;
  auto r = bridge.call("ssh_shell_resize", {{"shellId", shell}, {"cols", 120}, {"rows", 50}});
  ASSERT_TRUE(r.ok) << r.error;
  write(shell, "stty size; echo ag''ain\n");
  out = output_until(shell, "again");
  EXPECT_NE(out.find("50 120"), std::string::npos) << out;
  // Passed on as given, zero too.
  ASSERT_TRUE(bridge.call("ssh_shell_resize", {{"shellId", shell}, {"cols", 0}, {"rows", 0}}).ok);
  write(shell, "stty size; echo zer''o\n");
  out = output_until(shell, "zero");
  EXPECT_NE(out.find("0 0"), std::string::npos) << out;
}

}  // namespace
}  // namespace plovrin::testing

namespace plovrin::testing {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST_F(ShellTest, OutputSplitInsideACharacterArrivesWhole) {
  auto session = connected();
  auto shell = open_shell(session);
  // The first two bytes of "あ", a pause, then the third; invalid bytes keep the text after them.
  write(shell, "printf 'x\\343\\201'; sleep 0.5; printf '\\202y\\377z'; echo; echo E''ND\n");
  std::vector<std::string> chunks;
  auto out = output_until(shell, "END", &chunks);
  EXPECT_NE(out.find("x\xE3\x81\x82y" + kReplacement + "z"), std::string::npos) << out;
  bool starts_whole = false;
  for (const auto& c : chunks) starts_whole |= c.rfind("\xE3\x81\x82", 0) == 0;
  EXPECT_TRUE(starts_whole);
}

TEST_F(ShellTest, ServerClosingTheShellIsReportedOnce) {
  auto session = connected();
  auto shell = open_shell(session);
  write(shell, "exit\n");
  auto closed =
      bridge.wait_event("ssh-status", [](const Json& p) { return p["status"] == "shellClosed"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->dump(), Json({{"sessionId", session},
                                  {"shellId", shell},
                                  {"status", "shellClosed"},
                                  {"message", "Shell channel closed"}})
                                .dump());
  auto w = bridge.call("ssh_shell_write", {{"shellId", shell}, {"data", "x"}});
  EXPECT_EQ(w.error, "Shell not found: " + shell);
  // The connection is still usable.
  EXPECT_EQ(exec(session, "echo ok").value, "ok\n");
  EXPECT_EQ(shell_closed_events(), 0);
}

// A terminal that runs one command: it has the terminal's size, and the
// channel closes when the command ends.
TEST_F(ShellTest, ACommandRunsOnTheTerminalAndItsEndClosesTheShell) {
  auto session = connected();
  auto opened = bridge.call("ssh_open_shell", {{"sessionId", session},
                                               {"cols", 91},
                                               {"rows", 33},
                                               {"command", "stty size; tty; echo E''ND"}});
  ASSERT_TRUE(opened.ok) << opened.error;
  const std::string shell = opened.value.get<std::string>();
  auto out = output_until(shell, "END");
  EXPECT_NE(out.find("33 91"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  auto closed = bridge.wait_event("ssh-status", [&](const Json& p) {
    return p["status"] == "shellClosed" && p["shellId"] == shell;
  });
  EXPECT_TRUE(closed);
  EXPECT_EQ(exec(session, "echo ok").value, "ok\n");
}

// Without a terminal the command's input and output are plain pipes: what is
// written comes back once (no echo, no CR added), and closing the shell ends
// the command (its input ends).
TEST_F(ShellTest, AChannelWithoutATerminalIsAPlainPipe) {
  auto session = connected();
  auto opened = bridge.call("ssh_open_shell", {{"sessionId", session},
                                               {"cols", 80},
                                               {"rows", 24},
                                               {"pty", false},
                                               {"command", "tty; exec cat -n"}});
  ASSERT_TRUE(opened.ok) << opened.error;
  const std::string shell = opened.value.get<std::string>();
  write(shell, "first\nsecond\n");
  auto out = output_until(shell, "second\n");
  EXPECT_EQ(out, "not a tty\n     1\tfirst\n     2\tsecond\n");
  ASSERT_TRUE(bridge.call("ssh_shell_close", {{"shellId", shell}}).ok);
  std::string left;
  for (int i = 0; i < 50; ++i) {
    left = exec(session, "pgrep -x -u $(id -u) cat || echo gone").value.get<std::string>();
    if (left == "gone\n") break;
    usleep(100000);
  }
  EXPECT_EQ(left, "gone\n");
  auto refused = bridge.call("ssh_open_shell",
                             {{"sessionId", session}, {"cols", 80}, {"rows", 24}, {"pty", false}});
  EXPECT_EQ(refused.error,
            "Failed to open shell channel: a channel without a terminal needs a command");
}

TEST_F(ShellTest, ClosedAndUnknownShells) {
  auto session = connected();
  auto shell = open_shell(session);
  ASSERT_TRUE(bridge.call("ssh_shell_close", {{"shellId", shell}}).ok);
  ASSERT_TRUE(bridge.call("ssh_shell_close", {{"shellId", shell}}).ok);
  ASSERT_TRUE(bridge.call("ssh_shell_close", {{"shellId", "shell-99"}}).ok);
  EXPECT_EQ(bridge.call("ssh_shell_write", {{"shellId", "shell-99"}, {"data", "x"}}).error,
            "Shell not found: shell-99");
  EXPECT_EQ(bridge.call("ssh_shell_resize", {{"shellId", shell}, {"cols", 1}, {"rows", 1}}).error,
            "Shell not found: " + shell);
  // After a round trip on the same connection the server has answered the
  // close: no shellClosed came for it.
  EXPECT_EQ(exec(session, "echo ok").value, "ok\n");
  EXPECT_EQ(shell_closed_events(), 0);
  auto bad = bridge.call("ssh_open_shell", {{"sessionId", session}, {"cols", 80.5}, {"rows", 24}});
  EXPECT_EQ(bad.error.rfind("invalid args `cols` for command `ssh_open_shell`: ", 0), 0u)
      << bad.error;
  EXPECT_EQ(open_shell(session), "shell-3");
}

TEST_F(ShellTest, LargePasteWhileOutputFlows) {
  auto session = connected();
  auto shell = open_shell(session);
  // cat sends every byte straight back: the paste only completes if its echo
  // is read while the paste is being sent.
  write(shell, "stty raw -echo; printf 'RE''ADY'; cat\n");
  output_until(shell, "READY");
  const size_t size = 4000000;
  auto id = bridge.send("ssh_shell_write", {{"shellId", shell}, {"data", std::string(size, 'p')}});
  size_t echoed = 0;
  while (echoed < size) {
    auto e = bridge.wait_event(
        "ssh-shell-output", [&](const Json& p) { return p["shellId"] == shell; },
        std::chrono::seconds(60));
    ASSERT_TRUE(e) << echoed << " bytes came back";
    const auto& data = (*e)["data"].get_ref<const std::string&>();
    echoed += static_cast<size_t>(std::count(data.begin(), data.end(), 'p'));
  }
  auto w = bridge.wait(id, std::chrono::seconds(60));
  EXPECT_TRUE(w.ok) << w.error;
  EXPECT_EQ(echoed, size);
}

class OneSessionTest : public SshTest {
 protected:
  OneSessionTest() : SshTest({"MaxSessions 1"}) {}
};

TEST_F(OneSessionTest, ASecondChannelIsRefusedAndDrawsNoNumber) {
  auto session = connected();
  auto shell = open_shell(session);
  auto second = bridge.call("ssh_open_shell", {{"sessionId", session}, {"cols", 80}, {"rows", 24}});
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.error.rfind("Failed to open shell channel: ", 0), 0u) << second.error;
  auto third = exec(session, "echo x");
  ASSERT_FALSE(third.ok);
  EXPECT_EQ(third.error.rfind("Failed to open exec channel: ", 0), 0u) << third.error;
  ASSERT_TRUE(bridge.call("ssh_shell_close", {{"shellId", shell}}).ok);
  // The server frees its one session once it has handled the close.
  Answer again;
  for (int i = 0; i < 100; ++i) {
    again = bridge.call("ssh_open_shell", {{"sessionId", session}, {"cols", 80}, {"rows", 24}});
    if (again.ok) break;
    usleep(100000);
  }
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value, "shell-3");
}

class NoTerminalTest : public SshTest {
 protected:
  NoTerminalTest() : SshTest({"MaxSessions 1", "PermitTTY no"}) {}
};

TEST_F(NoTerminalTest, ARefusedTerminalFailsTheCallAndClosesTheChannel) {
  auto session = connected();
  auto a = bridge.call("ssh_open_shell", {{"sessionId", session}, {"cols", 80}, {"rows", 24}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error.rfind("Failed to request PTY: ", 0), 0u) << a.error;
  // The channel was closed: the server's one session becomes free again (an
  // open channel would hold it for ever).
  Answer x;
  for (int i = 0; i < 100; ++i) {
    x = exec(session, "echo x");
    if (x.ok) break;
    usleep(100000);
  }
  ASSERT_TRUE(x.ok) << x.error;
  EXPECT_EQ(x.value, "x\n");
}

}  // namespace
}  // namespace plovrin::testing
