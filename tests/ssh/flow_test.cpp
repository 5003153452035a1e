// Flow control of shell output: a bridge whose standard output nobody reads
// stops the remote program instead of growing, and every byte arrives, in
// order, once the reader comes back. A bridge whose standard error nobody
// reads still types and shows every key.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ssh_env.h"

namespace plovrin::testing {
namespace {

// A bridge driven by hand: its output is read only when the test asks.
class SlowReaderBridge {
 public:
  // With `stall_stderr`, standard error is a pipe that is never read.
  explicit SlowReaderBridge(const std::string& home, bool stall_stderr = false) {
    int in[2], out[2], err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (stall_stderr && pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string path = bridge_path(), env_home = "HOME=" + home;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (err[1] >= 0) dup2(err[1], 2);
      setenv("HOME", home.c_str(), 1);
      execl(path.c_str(), path.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (err[1] >= 0) close(err[1]);
    err_ = err[0];
    in_ = in[1];
    fcntl(in_, F_SETFL, O_NONBLOCK);
    out_ = out[0];
  }
  ~SlowReaderBridge() {
    close(in_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_);
    if (err_ >= 0) close(err_);
  }
  pid_t pid() const { return pid_; }

  void send(const std::string& cmd, const Json& args) {
    std::string line = to_wire(Json{{"id", ++id_}, {"cmd", cmd}, {"args", args}}) + "\n";
    // A bridge that stopped reading its input fails the test instead of hanging it.
    for (size_t done = 0; done < line.size();) {
      pollfd room{in_, POLLOUT, 0};
      if (::poll(&room, 1, 30000) != 1) throw std::runtime_error("the bridge stopped reading");
      ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      if (n <= 0) throw std::runtime_error("bridge input");
      done += static_cast<size_t>(n);
    }
  }
  // Reads lines until `take` returns true; false at the deadline.
  bool read_until(const std::function<bool(const Json&)>& take, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    for (;;) {
      for (size_t nl; (nl = buffer_.find('\n', start_)) != std::string::npos;) {
        auto line = Json::parse(buffer_.substr(start_, nl - start_), nullptr, false);
        start_ = nl + 1;
        if (line.is_object() && take(line)) return true;
      }
      buffer_.erase(0, start_);
      start_ = 0;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  Json call(const std::string& cmd, const Json& args) {
    send(cmd, args);
    Json answer;
    const int64_t id = id_;
    read_until(
        [&](const Json& l) { return l.contains("id") && l["id"] == id && (answer = l, true); },
        std::chrono::seconds(30));
    return answer;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int64_t id_ = 0;
  std::string buffer_;
  size_t start_ = 0;
};

size_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  size_t value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// Connects to the test sshd and opens a shell: its id, or empty on failure.
std::string open_shell(SlowReaderBridge& bridge, SshdFixture& sshd) {
  auto session = bridge.call("ssh_connect", {{"host", "127.0.0.1"},
                                             {"port", sshd.port()},
                                             {"username", TestUser::get().name},
                                             {"auth", key_auth(TestKeys::get().ed25519)}});
  EXPECT_TRUE(session.value("ok", false)) << session.dump();
  if (!session.value("ok", false)) return {};
  auto shell =
      bridge.call("ssh_open_shell", {{"sessionId", session["value"]}, {"cols", 80}, {"rows", 24}});
  EXPECT_TRUE(shell.value("ok", false)) << shell.dump();
  return shell.value("ok", false) ? shell["value"].get<std::string>() : std::string();
}

TEST(FlowTest, PausedReaderBoundsMemoryAndLosesNothing) {
  SshdFixture sshd;
  SlowReaderBridge bridge(sshd.home());
  const std::string shell_id = open_shell(bridge, sshd);
  ASSERT_FALSE(shell_id.empty());

  // Far more output than every bound together: about 80 MB of numbered lines.
  constexpr int kLines = 10000000;
  std::string received;
  auto collect = [&](const Json& line) {
    if (line.value("event", "") != "ssh-shell-output" || line["payload"]["shellId"] != shell_id)
      return false;
    size_t from = received.size() < 8 ? 0 : received.size() - 8;
    received += line["payload"]["data"].get<std::string>();
    return received.find("__END__", from) != std::string::npos;
  };
  bridge.send("ssh_shell_write", {{"shellId", shell_id},
                                  {"data", "stty raw -echo; printf '__ST''ART__'; seq 1 " +
                                               std::to_string(kLines) + "; printf '__E''ND__'\n"}});
  ASSERT_TRUE(bridge.read_until(
      [&](const Json& line) {
        return collect(line) || received.find("__START__") != std::string::npos;
      },
      std::chrono::seconds(30)));
  const size_t idle = rss_kib(bridge.pid());

  // Nobody reads the bridge for three seconds: the remote program is held.
  size_t peak = idle;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak = std::max(peak, rss_kib(bridge.pid()));
  }
  fprintf(stderr, "bridge RSS %zu KiB before, %zu KiB at most while nobody read\n", idle, peak);
  EXPECT_LT(peak - idle, memory_allowance(size_t{32} << 10))
      << "RSS went from " << idle << " to " << peak << " KiB";

  ASSERT_TRUE(bridge.read_until(collect, std::chrono::seconds(120)));
  size_t from = received.find("__START__") + 9, to = received.find("__END__");
  std::string expected;
  expected.reserve(to - from);
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\n";
  ASSERT_EQ(to - from, expected.size());
  EXPECT_TRUE(received.compare(from, to - from, expected) == 0) << "output differs";
}

// Every key's write and its echo leave a trace line on standard error: far
// more than a pipe holds. Nobody reads it, and still every key arrives.
TEST(FlowTest, StalledStandardErrorHoldsUpNoKey) {
  SshdFixture sshd;
  SlowReaderBridge bridge(sshd.home(), /*stall_stderr=*/true);
  const std::string shell_id = open_shell(bridge, sshd);
  ASSERT_FALSE(shell_id.empty());
  std::string received;
  auto collect = [&](const std::string& until) {
    return [&, until](const Json& line) {
      if (line.value("event", "") != "ssh-shell-output" || line["payload"]["shellId"] != shell_id)
        return false;
      received += line["payload"]["data"].get<std::string>();
      return received.find(until) != std::string::npos;
    };
  };
  bridge.send("ssh_shell_write",
              {{"shellId", shell_id}, {"data", "stty raw -echo; printf '__RE''ADY__'; cat\n"}});
  ASSERT_TRUE(bridge.read_until(collect("__READY__"), std::chrono::seconds(30)));
  received.clear();

  constexpr int kKeys = 3000;
  std::string typed;
  for (int i = 0; i < kKeys; ++i) typed += static_cast<char>('a' + i % 26);
  typed += '#';
  int answered = 0;
  bool echoed = false;
  auto echo = collect("#");
  for (char key : typed)
    bridge.send("ssh_shell_write", {{"shellId", shell_id}, {"data", std::string(1, key)}});
  ASSERT_TRUE(bridge.read_until(
      [&](const Json& line) {
        if (line.contains("id") && line.value("ok", false)) ++answered;
        echoed = echo(line) || echoed;
        return echoed && answered >= kKeys + 1;
      },
      std::chrono::seconds(60)))
      << answered << " writes answered, " << received.size() << " bytes echoed";
  EXPECT_EQ(received, typed);
}

}  // namespace
}  // namespace plovrin::testing
