// Local pseudo-terminal sessions through the real bridge, on real terminals.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridge_client.h"
#include "session_output.h"
#include "tmux_fixture.h"

namespace plovrin::testing {
namespace {

using std::chrono::seconds;

// A discarded Json leaves "command" out of the args entirely, so callers can test the
// missing-field case. On failure it records a non-fatal failure and returns an empty id rather
// than stopping the test.
std::string spawn(BridgeClient& bridge, const Json& command) {
  Json args = Json::object();
  if (!command.is_discarded()) args["command"] = command;
  auto a = bridge.call("local_spawn", args);
  EXPECT_TRUE(a.ok) << a.error;
  return a.ok ? a.value.get<std::string>() : std::string();
}

// ASSERT in a void helper returns only from the helper, so the calling test goes on after a failed
// write.
void send(BridgeClient& bridge, const std::string& id, const std::string& data) {
  auto a = bridge.call("local_send", {{"sessionId", id}, {"data", data}});
  ASSERT_TRUE(a.ok) << a.error;
}

// Each call takes the next "ssh-status" event of this session, so tests call it repeatedly to step
// through connected and then the end.
std::optional<Json> status_of(BridgeClient& bridge, const std::string& id,
                              std::chrono::milliseconds timeout = seconds(20)) {
  return bridge.wait_event(
      "ssh-status", [&](const Json& p) { return p["sessionId"] == id; }, timeout);
}

// Children of `pid` that have ended and were never waited for.
int zombie_children(pid_t pid) {
  int zombies = 0;
  // Every /proc entry is tried; entries that are not processes have no readable stat and fail the
  // getline check.
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    pid_t ppid;
    // 'Z' is the kernel's zombie state, and only processes whose parent is pid itself are counted.
    if (rest >> state >> ppid && ppid == pid && state == 'Z') ++zombies;
  }
  closedir(proc);
  return zombies;
}

TEST(LocalSession, LoginShellStartsInHomeWithTermWhenCommandIsNullMissingOrEmpty) {
  TempDir home;
  BridgeClient bridge({"HOME=" + home.path(), "SHELL=/bin/bash", "TERM=dumb"});
  // Null, a discarded value that spawn turns into a missing key, and an empty array must each give
  // the same login shell.
  for (Json command : {Json(nullptr), Json(Json::value_t::discarded), Json::array()}) {
    SCOPED_TRACE(command.dump());
    std::string id = spawn(bridge, command);
    SessionOutput out(bridge, id);
    // The shell expands $0, $TERM, $(pwd) and $((6*7)); 42 shows the arithmetic ran, and -bash
    // shows a login shell taken from SHELL.
    send(bridge, id, "echo \"[$0|$TERM|$(pwd)|$((6*7))]\"\n");
    // The bridge runs with TERM=dumb, yet xterm-256color is expected, so the session sets its own
    // TERM.
    EXPECT_TRUE(out.wait_for("[-bash|xterm-256color|" + home.path() + "|42]")) << out.text();
    bridge.call("local_disconnect", {{"sessionId", id}});
  }
}

TEST(LocalSession, ArgumentVectorReachesTheProgramWithoutAShell) {
  BridgeClient bridge;
  // Each argument arrives verbatim: "a b" is not split, $HOME and * are not expanded, and ;
  // separates nothing, so printf prints four bracketed items.
  std::string id = spawn(bridge, {"printf", "<%s>", "a b", "$HOME", ";", "*"});
  SessionOutput out(bridge, id);
  EXPECT_TRUE(out.wait_for("<a b><$HOME><;><*>")) << out.text();
  // The first status is the connection; the second, sent after printf exits, must match this JSON
  // exactly, field order included.
  ASSERT_TRUE(status_of(bridge, id));  // connected
  auto status = status_of(bridge, id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(),
            R"({"sessionId":")" + id + R"(","status":"disconnected","message":"Shell exited"})");
}

TEST(LocalSession, ProgramsInheritOnlyTheirTerminal) {
  TempDir home;
  BridgeClient bridge({"HOME=" + home.path()});
  // This session is opened first so that its terminal's descriptors would show up in the next
  // program's fd list if they were inherited.
  std::string other = spawn(bridge, {"sleep", "600"});  // its handles must not leak
  // pwd checks that the start directory is HOME, and the trailing " ." marks the end of the output
  // for wait_for.
  std::string id = spawn(bridge, {"sh", "-c", "pwd; ls /proc/self/fd | tr '\\n' ' '; echo ."});
  SessionOutput out(bridge, id);
  ASSERT_TRUE(out.wait_for(" .")) << out.text();
  // 3 is the directory ls itself is reading.
  EXPECT_EQ(out.text(), home.path() + "\r\n0 1 2 3 .\r\n");
  bridge.call("local_disconnect", {{"sessionId", other}});
}

TEST(LocalSession, TerminalIs40By120UntilResized) {
  BridgeClient bridge;
  // Each read blocks the script so the size can be checked between resizes; stty size prints rows,
  // then columns.
  std::string id = spawn(bridge, {"sh", "-c", "stty size; read a; stty size; read b; stty size"});
  SessionOutput out(bridge, id);
  EXPECT_TRUE(out.wait_for("40 120\r\n")) << out.text();
  ASSERT_TRUE(bridge.call("local_resize", {{"sessionId", id}, {"cols", 100}, {"rows", 30}}).ok);
  send(bridge, id, "\n");
  EXPECT_TRUE(out.wait_for("30 100\r\n")) << out.text();
  // Resize and the write after it arrive in call order, sent without waiting.
  bridge.send("local_resize", {{"sessionId", id}, {"cols", 77}, {"rows", 11}});
  bridge.send("local_send", {{"sessionId", id}, {"data", "\n"}});
  EXPECT_TRUE(out.wait_for("11 77\r\n")) << out.text();

  // An oversized cols is refused as invalid args, and the message begins with the field and
  // command names.
  auto wide = bridge.call("local_resize", {{"sessionId", id}, {"cols", 70000}, {"rows", 30}});
  EXPECT_FALSE(wide.ok);
  EXPECT_EQ(wide.error.rfind("invalid args `cols` for command `local_resize`: ", 0), 0u);
}

TEST(LocalSession, FailedSpawnsTakeNoNumberAndEmitNothing) {
  BridgeClient bridge;
  // Ids count from local-1. The four failing calls in between must take no number, so the next
  // success is local-2.
  EXPECT_EQ(spawn(bridge, {"true"}), "local-1");
  auto missing = bridge.call("local_spawn", {{"command", {"no-such-program-plovrin"}}});
  EXPECT_EQ(missing.error,
            "Failed to spawn shell: no-such-program-plovrin: No such file or directory");
  // An empty program name still reaches the spawn and fails with ENOENT, leaving nothing between
  // the two colons.
  EXPECT_EQ(bridge.call("local_spawn", {{"command", {""}}}).error,
            "Failed to spawn shell: : No such file or directory");
  auto not_executable = bridge.call("local_spawn", {{"command", {"/etc/passwd"}}});
  EXPECT_EQ(not_executable.error, "Failed to spawn shell: /etc/passwd: Permission denied");
  // A string where an array is expected fails argument validation, not the spawn.
  auto wrong_type = bridge.call("local_spawn", {{"command", "true"}});
  EXPECT_EQ(wrong_type.error.rfind("invalid args `command` for command `local_spawn`: ", 0), 0u);
  EXPECT_EQ(spawn(bridge, {"true"}), "local-2");

  std::vector<std::string> connected;
  // Collects connected statuses until a second passes with none; only the two successful spawns
  // may have sent one.
  while (auto e = bridge.wait_event(
             "ssh-status", [](const Json& p) { return p["status"] == "connected"; }, seconds(1)))
    connected.push_back((*e)["sessionId"]);
  EXPECT_EQ(connected, (std::vector<std::string>{"local-1", "local-2"}));
}

TEST(LocalSession, CharacterSplitAcrossReadsArrivesWhole) {
  BridgeClient bridge;
  // The child stops halfway through the euro sign until it reads a line.
  std::string id = spawn(bridge, {"sh", "-c", R"(stty -echo; printf 'A\342\202'; read x;
                                               printf '\254B\n'; read y)"});
  SessionOutput out(bridge, id);
  ASSERT_TRUE(out.wait_for("A"));
  // The text must be exactly "A": the two leading bytes of the euro sign are neither sent nor
  // replaced while the third has not come.
  EXPECT_EQ(out.text(), "A");
  send(bridge, id, "\n");
  ASSERT_TRUE(
      out.wait_for("\xe2\x82\xac"
                   "B"));
  // -echo keeps the typed newline out of the output, so the text starts with A, the whole euro
  // sign and B.
  EXPECT_EQ(out.text().rfind("A\xe2\x82\xac"
                             "B",
                             0),
            0u)
      << out.text();
  // EF BF BD is U+FFFD in UTF-8; the split character must never have been replaced.
  EXPECT_EQ(out.text().find("\xef\xbf\xbd"), std::string::npos) << "no replacement character";
  bridge.call("local_disconnect", {{"sessionId", id}});
}

// Threads of `pid` named `name`.
std::vector<pid_t> threads_named(pid_t pid, const std::string& name) {
  std::vector<pid_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  // A null directory yields no entries, and a thread that ended after being listed has no readable
  // comm, so it is skipped.
  while (dirent* e = tasks ? readdir(tasks) : nullptr) {
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::string line;
    // The kernel caps comm at 15 bytes, so only names that short can match here.
    if (std::getline(comm, line) && line == name) out.push_back(std::atoi(e->d_name));
  }
  if (tasks) closedir(tasks);
  return out;
}

TEST(LocalSession, AnInterruptedReadIsRetried) {
  BridgeClient bridge;
  std::string id = spawn(bridge, {"sh", "-c", "read x; echo after-$x; read y"});
  std::vector<pid_t> readers;
  // Waits until the bridge has a reader thread and keeps the list for the signals below.
  ASSERT_TRUE(
      eventually([&] { return !(readers = threads_named(bridge.pid(), "local-reader")).empty(); }));
  // The signal a reader is woken with ends its blocked read with EINTR.
  for (int i = 0; i < 5; ++i) {
    // tgkill sends the signal to one chosen thread of the bridge; a plain kill could be taken by
    // any of its threads.
    ASSERT_EQ(syscall(SYS_tgkill, bridge.pid(), readers[0], SIGRTMIN + 6), 0);
    // The pause lets each signal land on its own blocked read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  SessionOutput out(bridge, id);
  send(bridge, id, "signals\n");
  EXPECT_TRUE(out.wait_for("after-signals")) << out.text();
  auto connected = status_of(bridge, id);
  ASSERT_TRUE(connected);
  // Only the connected status may have come: a read ending in an error would have been followed by
  // another status for this session.
  EXPECT_FALSE(status_of(bridge, id, seconds(1))) << "no read error, no end";
  bridge.call("local_disconnect", {{"sessionId", id}});
}

TEST(LocalSession, ChildExitIsReportedOnceAndTheSessionStaysUntilDisconnected) {
  BridgeClient bridge;
  // exit 3 ends the child at once, so the connected and exited statuses come back to back.
  std::string id = spawn(bridge, {"sh", "-c", "exit 3"});
  auto connected = status_of(bridge, id);
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["message"], "Local shell started");
  auto exited = status_of(bridge, id);
  ASSERT_TRUE(exited);
  EXPECT_EQ((*exited)["message"], "Shell exited");

  // The child is reaped by the bridge, not left behind as a zombie.
  EXPECT_TRUE(eventually([&] { return zombie_children(bridge.pid()) == 0; }));

  // Still registered: found, and nobody reads it any more.
  auto resized = bridge.call("local_resize", {{"sessionId", id}, {"cols", 80}, {"rows", 24}});
  EXPECT_TRUE(resized.ok) << resized.error;

  EXPECT_TRUE(bridge.call("local_disconnect", {{"sessionId", id}}).ok);
  auto by_user = status_of(bridge, id);
  ASSERT_TRUE(by_user);
  EXPECT_EQ(by_user->dump(), R"({"sessionId":")" + id +
                                 R"(","status":"disconnected","message":"Disconnected by user"})");
  // A second disconnect of the same id still answers ok with null and sends no status.
  auto again = bridge.call("local_disconnect", {{"sessionId", id}});
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.value.is_null());
  EXPECT_FALSE(status_of(bridge, id, seconds(1))) << "nothing more for this session";

  for (const char* cmd : {"local_send", "local_send_key"}) {
    auto gone = bridge.call(cmd, {{"sessionId", id}, {"data", "x"}, {"key", "x"}});
    EXPECT_EQ(gone.error, "Session not found: " + id) << cmd;
  }
  // An unknown id fails a send even with empty data, yet disconnecting it succeeds.
  EXPECT_EQ(bridge.call("local_send", {{"sessionId", "local-99"}, {"data", ""}}).error,
            "Session not found: local-99");
  EXPECT_TRUE(bridge.call("local_disconnect", {{"sessionId", "local-99"}}).ok);
}

TEST(LocalSession, NamedKeysBecomeTheirBytesAndOtherNamesTheirText) {
  BridgeClient bridge;
  // Raw mode passes bytes through unchanged and -echo keeps them out of the output, so od prints
  // only what the keys became.
  std::string id =
      spawn(bridge, {"sh", "-c", "stty raw -echo; echo ready; head -c 12 | od -An -tx1"});
  SessionOutput out(bridge, id);
  ASSERT_TRUE(out.wait_for("ready"));
  for (const char* key : {"Up", "up", "", "Tab", "C-c", "Enter", "Backspace", "Escape", "é"}) {
    auto a = bridge.call("local_send_key", {{"sessionId", id}, {"key", key}});
    ASSERT_TRUE(a.ok) << key << ": " << a.error;
    EXPECT_TRUE(a.value.is_null());
  }
  // Up becomes 1b 5b 41, and "up" is not a key, so its text 75 70 is sent; "" adds nothing. Tab
  // 09, C-c 03, Enter 0d, Backspace 7f and Escape 1b follow, then é as c3 a9: twelve bytes,
  // matching head -c 12.
  EXPECT_TRUE(out.wait_for("1b 5b 41 75 70 09 03 0d 7f 1b c3 a9")) << out.text();
}

TEST(LocalSession, AProgramThatReadsNothingHoldsUpNoOneElse) {
  BridgeClient bridge;
  // More stuck sessions than the bridge has worker threads, each sent more
  // than its terminal can buffer.
  std::vector<std::string> stuck;
  // sleep never reads its terminal, so every write to these sessions stays queued.
  for (int i = 0; i < 24; ++i) stuck.push_back(spawn(bridge, {"sleep", "600"}));
  const std::string block(256 * 1024, 'x');
  std::vector<int64_t> calls;
  for (const auto& id : stuck) {
    for (int i = 0; i < 2; ++i)
      calls.push_back(bridge.send("local_send", {{"sessionId", id}, {"data", block}}));
  }
  for (auto call : calls) {
    // Every write must be answered ok within 60 s although no program reads; this is what shows
    // the stuck writes held no worker in common.
    auto a = bridge.wait(call, seconds(60));
    EXPECT_TRUE(a.ok) << a.error;
  }
  // A live session still answers promptly.
  std::string live = spawn(bridge, {"sh", "-c", "read x; echo got-$x; read y"});
  SessionOutput out(bridge, live);
  send(bridge, live, "it\n");
  EXPECT_TRUE(out.wait_for("got-it")) << out.text();
  // Hanging up sessions with input still queued ends them without delay.
  for (const auto& id : stuck) EXPECT_TRUE(bridge.call("local_disconnect", {{"sessionId", id}}).ok);
  // Every hung-up child must also be reaped.
  EXPECT_TRUE(eventually([&] { return zombie_children(bridge.pid()) == 0; }));
}

TEST(LocalSession, DisconnectHangsUpAnAttachedTmuxClientWithoutTypingIntoThePane) {
  TmuxServer tmux;
  // cat repeats each line, so a typed hello shows twice in the pane: once echoed, once as output.
  tmux.new_session("agent", "cat");
  // The client's own size must not reflow the pane.
  tmux.query({"set-option", "-t", "agent", "window-size", "manual"});
  tmux.query({"send-keys", "-t", "agent", "hello", "Enter"});
  ASSERT_TRUE(eventually([&] {
    return tmux.query({"capture-pane", "-p", "-t", "agent"}).find("hello\nhello") !=
           std::string::npos;
  }));
  // Pane text plus cursor position; any byte typed on disconnect would change one of them.
  auto pane = [&] {
    return tmux.query({"capture-pane", "-p", "-t", "agent"}) + "|" +
           tmux.query({"display-message", "-p", "-t", "agent", "#{cursor_x},#{cursor_y}"});
  };
  const std::string before = pane();

  BridgeClient bridge(tmux.env());
  std::string id = spawn(bridge, {"tmux", "attach", "-t", "agent"});
  SessionOutput out(bridge, id);
  ASSERT_TRUE(out.wait_for("hello")) << out.text();
  // A listed client tty shows that the attach really joined this tmux session.
  ASSERT_EQ(tmux.query({"list-clients", "-t", "agent", "-F", "#{client_tty}"}).empty(), false);

  ASSERT_TRUE(bridge.call("local_disconnect", {{"sessionId", id}}).ok);
  EXPECT_TRUE(eventually([&] {
    return tmux.query({"list-clients", "-t", "agent", "-F", "#{client_tty}"}).empty();
  })) << "the client was hung up";
  // The tmux session itself survives; only the client was hung up.
  EXPECT_EQ(tmux.tmux({"has-session", "-t", "agent"}).status, 0);
  EXPECT_EQ(pane(), before) << "nothing was typed into the pane";
  EXPECT_TRUE(eventually([&] { return zombie_children(bridge.pid()) == 0; }));
}

// A program that ignores the hang-up gets a grace of 2 s before it is
// killed; neither the disconnect's answer nor the bridge's exit waits for it.
// Checked by order: the answer comes while the program still runs, and the
// bridge exits although a program that never ends by itself is left.
TEST(LocalSession, AChildThatIgnoresHangUpHoldsUpNeitherDisconnectNorExit) {
  const std::vector<std::string> stubborn = {
      "sh", "-c", "trap '' HUP; echo pid=$$.; while :; do sleep 1; done"};
  auto child_of = [](const std::string& text) {
    // atoi reads the digits after "pid=" and stops at the dot.
    return std::atoi(text.substr(text.find("pid=") + 4).c_str());
  };
  pid_t disconnected = -1, left = -1;
  {
    BridgeClient bridge;
    std::string id = spawn(bridge, stubborn);
    SessionOutput out(bridge, id);
    ASSERT_TRUE(out.wait_for("."));
    disconnected = child_of(out.text());
    std::string other = spawn(bridge, stubborn);
    SessionOutput other_out(bridge, other);
    ASSERT_TRUE(other_out.wait_for("."));
    left = child_of(other_out.text());
    ASSERT_GT(disconnected, 0);
    ASSERT_GT(left, 0);
    EXPECT_TRUE(bridge.call("local_disconnect", {{"sessionId", id}}).ok);
    // Signal 0 only tests that the process exists: the program must still be running when the
    // answer arrives, within its grace.
    EXPECT_EQ(kill(disconnected, 0), 0)
        << "the disconnect was answered only once the program ended";
    EXPECT_TRUE(bridge.call("local_spawn", {{"command", {"true"}}}).ok) << "still answering";
    // The bridge must exit with status 0 within 20 s while the second program, which never ends by
    // itself, is still left.
    auto status = bridge.finish(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the exit waited for a program that never ends";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  // A negative pid signals the process group whose id is the shell's pid, so its sleep goes with
  // it; the processes outlive the bridge.
  kill(-disconnected, SIGKILL);
  kill(-left, SIGKILL);
}

size_t thread_count(pid_t pid) {
  // Each entry of /proc/<pid>/task is one thread of the process.
  size_t n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Programs that ignore the hang-up: after disconnect each session's threads
// end all the same, within the grace the program gets, and the programs with
// them.
TEST(LocalSession, SessionsOfProgramsThatIgnoreHangUpEndTheirThreads) {
  BridgeClient bridge;
  // Disconnecting an unknown id is answered ok; it makes sure the bridge is up before the baseline
  // thread count is taken.
  ASSERT_TRUE(bridge.call("local_disconnect", {{"sessionId", "local-0"}}).ok);  // up and running
  const size_t before = thread_count(bridge.pid());
  std::vector<std::pair<std::string, pid_t>> sessions;
  for (int i = 0; i < 10; ++i) {
    std::string id =
        spawn(bridge, {"sh", "-c", "trap '' HUP; echo pid=$$.; while :; do sleep 1; done"});
    SessionOutput out(bridge, id);
    ASSERT_TRUE(out.wait_for("."));
    sessions.emplace_back(id, std::atoi(out.text().substr(out.text().find("pid=") + 4).c_str()));
    ASSERT_GT(sessions.back().second, 0);
  }
  // While the programs run, there is at least one extra thread for each session.
  EXPECT_GE(thread_count(bridge.pid()), before + 10);
  for (const auto& [id, pid] : sessions)
    EXPECT_TRUE(bridge.call("local_disconnect", {{"sessionId", id}}).ok);
  // 15 s leaves room for the 2 s grace of every program to run out.
  EXPECT_TRUE(eventually([&] { return thread_count(bridge.pid()) <= before; }, seconds(15)))
      << thread_count(bridge.pid()) << " threads, " << before << " before";
  for (const auto& [id, pid] : sessions) {
    // Each program must be gone once its grace has passed; any survivor is killed by group so it
    // does not outlive the test.
    EXPECT_NE(kill(pid, 0), 0) << "pid " << pid << " still runs";
    if (kill(pid, 0) == 0) kill(-pid, SIGKILL);
  }
  EXPECT_EQ(zombie_children(bridge.pid()), 0);
}

}  // namespace
}  // namespace plovrin::testing
