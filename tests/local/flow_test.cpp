// Flow control and order of a local session through the real bridge: a reader
// of the bridge that stops leaves the bridge's memory bounded (the program is
// blocked on its terminal), and once it reads again every byte arrives, in
// order; a disconnect takes effect after the writes sent before it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridge_client.h"
#include "session_output.h"

namespace plovrin::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Bytes the program has written so far (from /proc, as the kernel counts them).
size_t written_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  size_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// The child of `parent` whose command is `comm`.
pid_t child_named(pid_t parent, const std::string& comm) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || line.substr(open + 1, close - open - 1) != comm) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    if (!(rest >> state >> ppid)) continue;
    if (ppid == parent) return std::stoi(entry.path().filename());
    // The program may run under the shell that started it.
    std::ifstream parent_stat("/proc/" + std::to_string(ppid) + "/stat");
    std::string pline;
    if (std::getline(parent_stat, pline)) {
      std::istringstream prest(pline.substr(pline.rfind(')') + 2));
      pid_t grand;
      if (prest >> state >> grand && grand == parent) return std::stoi(entry.path().filename());
    }
  }
  return -1;
}

TEST(LocalFlow, AStoppedConsumerBlocksTheProgramAndLosesNothing) {
  BridgeClient bridge;
  constexpr int kLines = 3'000'000;  // about 25 MB on the terminal
  auto spawned =
      bridge.call("local_spawn", {{"command", {"sh", "-c", "read go; exec seq 1 3000000"}}});
  ASSERT_TRUE(spawned.ok) << spawned.error;
  std::string id = spawned.value;
  ASSERT_TRUE(bridge.wait_event("ssh-status", [&](const Json& p) { return p["sessionId"] == id; }));
  const size_t idle = resident_bytes(bridge.pid());

  bridge.hold_output(true);
  bridge.send("local_send", {{"sessionId", id}, {"data", "\n"}});
  pid_t seq = -1;
  for (int i = 0; i < 200 && seq < 0; ++i) {
    seq = child_named(bridge.pid(), "seq");
    if (seq < 0) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GT(seq, 0) << "seq did not start";
  // Until the program stops writing: blocked on its terminal, far from its end.
  size_t before = 0, now = written_by(seq);
  for (int i = 0; i < 100 && (now == 0 || now != before); ++i) {
    std::this_thread::sleep_for(milliseconds(200));
    before = now;
    now = written_by(seq);
  }
  EXPECT_EQ(now, before) << "the program was never held back";
  EXPECT_LT(now, size_t{16} << 20) << "the program wrote most of its output unread";
  const size_t held = resident_bytes(bridge.pid());
  EXPECT_LT(held, idle + memory_allowance(size_t{24} << 20)) << "idle " << idle << " held " << held;

  bridge.hold_output(false);
  std::string text;
  text.reserve(size_t{26} << 20);
  for (;;) {
    auto e = bridge.wait_event("local-pty-output", nullptr, seconds(30));
    ASSERT_TRUE(e) << "output stopped after " << text.size() << " bytes";
    text += (*e)["data"].get<std::string>();
    if (text.size() >= 9 && text.compare(text.size() - 9, 9, "3000000\r\n") == 0) break;
  }
  std::string expected = "\r\n";  // the terminal's echo of the line that started it
  expected.reserve(text.size());
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_TRUE(text == expected) << "bytes lost or out of order";
}

TEST(LocalFlow, DisconnectTakesEffectAfterTheWritesSentBeforeIt) {
  BridgeClient bridge;
  for (int round = 0; round < 5; ++round) {
    auto spawned = bridge.call("local_spawn", {{"command", {"sh", "-c", "cat > /dev/null"}}});
    ASSERT_TRUE(spawned.ok);
    std::string id = spawned.value;
    std::vector<int64_t> writes;
    for (int i = 0; i < 20; ++i)
      writes.push_back(bridge.send("local_send", {{"sessionId", id}, {"data", "line\n"}}));
    auto closed = bridge.send("local_disconnect", {{"sessionId", id}});
    for (auto w : writes) {
      auto a = bridge.wait(w);
      EXPECT_TRUE(a.ok) << a.error;  // never "Session not found"
    }
    EXPECT_TRUE(bridge.wait(closed).ok);
  }
}

TEST(LocalFlow, TheInputCapHoldsForTheFirstWriteToo) {
  BridgeClient bridge;
  auto spawned = bridge.call("local_spawn", {{"command", {"sleep", "600"}}});
  ASSERT_TRUE(spawned.ok);
  std::string id = spawned.value;
  auto big = bridge.call("local_send", {{"sessionId", id}, {"data", std::string(17 << 20, 'x')}});
  EXPECT_FALSE(big.ok);
  EXPECT_EQ(big.error.rfind("Write failed: the program is not reading its input (", 0), 0u)
      << big.error;
  EXPECT_TRUE(bridge.call("local_disconnect", {{"sessionId", id}}).ok);
}

}  // namespace
}  // namespace plovrin::testing
