// One connection under load: a paste into one shell, many shells streaming,
// a connection that dies under a shell. Through the bridge, against a real
// sshd. Times are compared with an idle measurement of the same run, and
// waits are measured in what was waited behind where that can be seen.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "ssh_env.h"

namespace plovrin::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kPaste = size_t{8} << 20;

class BusyTest : public SshTest {
 protected:
  // A shell in raw mode that echoes what it is given.
  std::string echoing_shell(const std::string& session) {
    auto shell = open_shell(session);
    write(shell, "stty raw -echo; printf 'RE''ADY'; cat\n");
    EXPECT_NE(output_until(shell, "READY"), "");
    return shell;
  }
  // A shell that reads everything it is given and prints "DONE" after each
  // paste, without echoing it.
  std::string sink_shell(const std::string& session) {
    auto shell = open_shell(session);
    write(shell, "stty raw -echo; printf 'RE''ADY'; while :; do head -c " + std::to_string(kPaste) +
                     " >/dev/null; printf 'DO''NE'; done\n");
    EXPECT_NE(output_until(shell, "READY"), "");
    return shell;
  }
  // How long one key written to `shell` takes to come back.
  milliseconds echo(const std::string& shell, char key) {
    auto start = Clock::now();
    write(shell, std::string(1, key));
    EXPECT_NE(output_until(shell, std::string(1, key)), "");
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  }
  // The server's process of this connection (the parent of an exec's shell).
  pid_t server_of(const std::string& session) {
    auto server = exec(session, "echo $PPID");
    EXPECT_TRUE(server.ok) << server.error;
    return server.ok ? std::stoi(server.value.get<std::string>()) : -1;
  }
  static milliseconds median(std::vector<milliseconds> xs) {
    std::sort(xs.begin(), xs.end());
    return xs.empty() ? milliseconds(0) : xs[xs.size() / 2];
  }
};

// The keys of one shell go out beside another shell's paste, not behind it:
// each key's write is answered (its bytes handed to libssh) while the paste
// it was typed beside is still being handed over. That order holds however
// loaded the machine is; the echo times are printed for information
// (bench/ssh measures echo latency against a peer).
TEST_F(BusyTest, PasteIntoOneShellLeavesTypingInAnotherAsQuick) {
  auto session = connected();
  auto pasted = sink_shell(session), typed = echoing_shell(session);
  std::vector<milliseconds> idle, busy;
  for (int i = 0; i < 5; ++i) idle.push_back(echo(typed, static_cast<char>('a' + i)));

  for (int i = 0; i < 5; ++i) {
    int64_t paste =
        bridge.send("ssh_shell_write", {{"shellId", pasted}, {"data", std::string(kPaste, 'p')}});
    // Answered once the connection's thread has taken the paste in hand, so
    // the key's time does not count the reading of the paste's call.
    ASSERT_TRUE(
        bridge.call("ssh_shell_resize", {{"shellId", typed}, {"cols", 80}, {"rows", 24}}).ok);
    auto start = Clock::now();
    const std::string key(1, static_cast<char>('A' + i));
    auto handed = bridge.call("ssh_shell_write", {{"shellId", typed}, {"data", key}},
                              std::chrono::seconds(60));
    EXPECT_TRUE(handed.ok) << handed.error;
    std::optional<Answer> sent;
    try {
      sent = bridge.wait(paste, milliseconds(0));
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(sent) << "key " << i << " was handed over only after all of the paste";
    EXPECT_NE(output_until(typed, key), "");
    busy.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    if (!sent) sent = bridge.wait(paste, std::chrono::seconds(60));
    EXPECT_TRUE(sent->ok) << sent->error;
    EXPECT_NE(output_until(pasted, "DONE"), "");
  }
  std::fprintf(stderr, "echo median idle %lld ms, beside a paste of 8 MiB %lld ms\n",
               static_cast<long long>(median(idle).count()),
               static_cast<long long>(median(busy).count()));
}

// A large write is handed to the connection's thread: the caller (the GTK main
// thread in the application) goes on at once.
TEST_F(BusyTest, LargeWriteDoesNotHoldUpTheNextCall) {
  auto session = connected();
  auto pasted = sink_shell(session);
  std::vector<milliseconds> normal;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    auto a = exec(session, "echo hi");
    EXPECT_EQ(a.value, "hi\n") << a.error;
    normal.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - start));
  }
  // What reading the call itself costs the dispatching thread: the same
  // write to a shell that does not exist.
  auto parse_start = Clock::now();
  auto unknown = bridge.call("ssh_shell_write",
                             {{"shellId", "shell-none"}, {"data", std::string(kPaste, 'p')}});
  EXPECT_EQ(unknown.error, "Shell not found: shell-none");
  auto parse = std::chrono::duration_cast<milliseconds>(Clock::now() - parse_start);

  auto paste =
      bridge.send("ssh_shell_write", {{"shellId", pasted}, {"data", std::string(kPaste, 'p')}});
  auto start = Clock::now();
  auto a = exec(session, "echo hi");
  auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_EQ(a.value, "hi\n") << a.error;
  EXPECT_TRUE(bridge.wait(paste, std::chrono::seconds(60)).ok);
  std::fprintf(stderr,
               "exec %lld ms idle, %lld ms after a paste whose call takes %lld ms to read\n",
               static_cast<long long>(median(normal).count()), static_cast<long long>(took.count()),
               static_cast<long long>(parse.count()));
  // Sending the paste adds nothing the caller waits for: the next call waits
  // at most for the paste's call to be read. Reading it varies by a factor
  // on a loaded machine or under a sanitizer; a paste sent on this thread
  // would add seconds.
  EXPECT_LT(took, parse * 2 + median(normal) * 4 + milliseconds(500));
}

// With many shells streaming and a reader that has fallen behind, an answer
// waits behind a bounded amount of output, not behind every stream's bound.
class StreamingTest : public BusyTest, public ::testing::WithParamInterface<int> {};

TEST_P(StreamingTest, AnswersWaitBehindABoundedAmountOfOutput) {
  const int shells = GetParam();
  auto session = connected();
  auto idle = connected();
  std::vector<std::string> streaming;
  for (int i = 0; i < shells; ++i) streaming.push_back(open_shell(session));
  bridge.discard_events(true);
  for (auto& shell : streaming)
    bridge.send("ssh_shell_write",
                {{"shellId", shell}, {"data", "stty raw -echo; yes 0123456789\n"}});
  // The reader stops, so that every queue toward it fills up to its bound.
  bridge.hold_output(true);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const size_t before = bridge.event_bytes();
  auto trivial = bridge.send("ssh_shell_close", {{"shellId", "shell-none"}});
  auto remote = bridge.send("ssh_exec", {{"sessionId", idle}, {"command", "echo hi"}});
  auto gone = bridge.send("ssh_disconnect", {{"sessionId", session}});
  bridge.hold_output(false);
  // At most 4 MiB across the streams, and past it what each stream's
  // connection had queued for it and one event (256 KiB of text each, in
  // JSON), and what the pipe holds.
  const size_t bound = (size_t{4} << 20) + size_t(shells) * (size_t{640} << 10) + (size_t{1} << 20);
  struct Case {
    const char* name;
    int64_t id;
  } cases[] = {{"trivial call", trivial}, {"ssh_exec", remote}, {"ssh_disconnect", gone}};
  for (auto& c : cases) {
    auto a = bridge.wait(c.id, std::chrono::seconds(60));
    EXPECT_TRUE(a.ok) << c.name << ": " << a.error;
    const size_t behind = a.event_bytes - before;
    std::fprintf(stderr, "%d shells: %s answered behind %zu KiB of output\n", shells, c.name,
                 behind >> 10);
    EXPECT_LT(behind, bound) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, StreamingTest, ::testing::Values(5, 20));

// Once the server has gone, a write fails; it never reports bytes as sent that
// could not be.
TEST_F(BusyTest, WriteAfterTheConnectionDiedFails) {
  auto session = connected();
  auto shell = echoing_shell(session);
  auto other = open_shell(session);
  // The server stops: of what is written now at most its channel's window
  // (2 MiB) can be handed over, and none of it can leave this computer.
  const pid_t pid = server_of(session);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  auto stuck =
      bridge.send("ssh_shell_write", {{"shellId", shell}, {"data", std::string(4 << 20, 'w')}});
  // The bridge hands its calls to the connection in the order it reads them:
  // once this is answered, the write is in the connection's hands.
  ASSERT_TRUE(bridge.call("ssh_shell_resize", {{"shellId", other}, {"cols", 80}, {"rows", 24}}).ok);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  auto closed = bridge.wait_event("ssh-status", [&](const Json& p) {
    return p["sessionId"] == session && p["status"] == "disconnected";
  });
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["message"], "SSH session closed");
  auto cut = bridge.wait(stuck, std::chrono::seconds(30));
  EXPECT_FALSE(cut.ok) << "a write that never left was reported as sent";
  EXPECT_EQ(cut.error.rfind("Write failed: ", 0), 0u) << cut.error;
  // And after the close: the shell has gone with its connection.
  auto after = bridge.call("ssh_shell_write", {{"shellId", shell}, {"data", "x"}});
  EXPECT_EQ(after.error, "Shell not found: " + shell);
}

// A write is answered as soon as its own bytes are in libssh's hands, not
// once libssh has sent everything the connection holds: with shells streaming
// beside it, each key's answer comes before its echo (which needs the bytes
// to have reached the server and come back).
TEST_F(BusyTest, WriteIsAnsweredWhenItsOwnBytesAreHandedOver) {
  auto session = connected();
  auto typed = echoing_shell(session);
  std::vector<std::string> streaming;
  for (int i = 0; i < 4; ++i) streaming.push_back(open_shell(session));
  for (auto& shell : streaming)
    write(shell, "stty raw -echo; while :; do seq 1 50; sleep 0.05; done\n");
  for (int i = 0; i < 20; ++i) {
    const std::string key(1, static_cast<char>('a' + i));
    auto id = bridge.send("ssh_shell_write", {{"shellId", typed}, {"data", key}});
    ASSERT_NE(output_until(typed, key), "");
    bool answered = true;
    try {
      auto a = bridge.wait(id, milliseconds(0));
      EXPECT_TRUE(a.ok) << a.error;
    } catch (const std::runtime_error&) {
      answered = false;
    }
    EXPECT_TRUE(answered) << "key " << i << " came back before its write was answered";
    if (!answered) bridge.wait(id);
  }
}

// Writes racing the disconnect of their connection, with its shells
// streaming: every one is answered (sent, or failed), and the bridge's end of
// input then finds nothing left unanswered.
TEST_F(BusyTest, WritesRacingADisconnectAreAnswered) {
  bridge.discard_events(true);
  for (int round = 0; round < 6; ++round) {
    auto session = connected();
    std::vector<std::string> shells;
    for (int i = 0; i < 3; ++i) shells.push_back(open_shell(session));
    for (auto& shell : shells) write(shell, "stty raw -echo; yes 0123456789\n");
    std::vector<int64_t> writes;
    for (int i = 0; i < 4; ++i)
      for (auto& shell : shells)
        writes.push_back(
            bridge.send("ssh_shell_write",
                        {{"shellId", shell}, {"data", std::string(size_t{64} << (2 * i), 'w')}}));
    auto gone = bridge.send("ssh_disconnect", {{"sessionId", session}});
    writes.push_back(bridge.send("ssh_shell_write", {{"shellId", shells[0]}, {"data", "late"}}));
    EXPECT_TRUE(bridge.wait(gone, std::chrono::seconds(60)).ok);
    for (auto id : writes) {
      auto a = bridge.wait(id, std::chrono::seconds(60));
      if (a.ok) continue;
      EXPECT_TRUE(a.error.rfind("Write failed: ", 0) == 0 ||
                  a.error.rfind("Shell not found: ", 0) == 0)
          << a.error;
    }
  }
  // One more left in flight at the end of input.
  auto session = connected();
  auto shell = open_shell(session);
  bridge.send("ssh_shell_write", {{"shellId", shell}, {"data", std::string(1 << 20, 'w')}});
  bridge.send("ssh_disconnect", {{"sessionId", session}});
  auto status = bridge.finish(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "the bridge waited for a call nothing answers";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace plovrin::testing
