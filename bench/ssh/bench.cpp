// SSH benchmark: plovrin-bridge against the OpenSSH client, same sshd, same
// run. (1) a shell printing a file through a server terminal, to the decoded
// events; (2) ssh_exec of `cat FILE` (16 MB), no terminal; (3) echo latency of
// one byte through a shell running cat; (5) ssh_exec "echo hi" on an open
// connection against OpenSSH's ControlMaster client; (4) 20 connections
// streaming at once, checked byte for byte. Prints the rates and the ratios
// with their targets.
//
//   ssh_bench <plovrin-bridge> [megabytes=200 | echo]
// With "echo" only (3) runs, to iterate on latency quickly.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver.h"
#include "sshd_fixture.h"

using bench::Bridge;
using bench::now;
using nlohmann::json;
using namespace plovrin::testing;

namespace {

struct Setup {
  SshdFixture* sshd;
  std::string dir, file, key, bridge;
  long long size = 0, pty_size = 0;  // bytes of the file; and through a terminal (LF -> CR LF)
  std::string exec_file;             // kExecMegabytes of the same lines, for ssh_exec
  long long exec_size = 0;
  std::vector<std::string> ssh_args() const {
    return {"ssh",
            "-q",
            "-i",
            key,
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "BatchMode=yes",
            "-p",
            std::to_string(sshd->port()),
            TestUser::get().name + "@127.0.0.1"};
  }
};

constexpr long long kExecMegabytes = 16;

// Lines of 79 printable characters and a newline; returns the number of lines.
long long write_lines(const std::string& path, long long megabytes) {
  std::string block;
  while (block.size() < (1 << 20)) {
    for (int i = 0; i < 79; ++i) block += static_cast<char>('!' + (block.size() + i) % 90);
    block += '\n';
  }
  FILE* f = fopen(path.c_str(), "wb");
  long long lines = 0;
  for (long long left = megabytes << 20; left > 0;) {
    size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
    fwrite(block.data(), 1, n, f);
    lines += std::count(block.begin(), block.begin() + static_cast<long>(n), '\n');
    left -= static_cast<long long>(n);
  }
  fclose(f);
  chmod(path.c_str(), 0644);
  return lines;
}

void make_files(Setup& s, long long megabytes) {
  long long lines = write_lines(s.file, megabytes);
  s.size = megabytes << 20;
  s.pty_size = s.size + lines;
  write_lines(s.exec_file, kExecMegabytes);
  s.exec_size = kExecMegabytes << 20;
}

// Runs the OpenSSH client with `command`, output to /dev/null, stdin held open;
// returns the seconds it took.
double time_ssh(const Setup& s, bool tty, const std::string& command) {
  auto args = s.ssh_args();
  if (tty) args.insert(args.begin() + 1, "-tt");
  args.push_back(command);
  int in[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe");
  double start = now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(in[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("ssh", argv.data());
    _exit(127);
  }
  close(in[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  double took = now() - start;
  close(in[1]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("ssh failed: " + command);
  return took;
}

std::string connect(Bridge& b, const Setup& s) {
  std::string answer =
      b.call("ssh_connect", {{"host", "127.0.0.1"},
                             {"port", s.sshd->port()},
                             {"username", TestUser::get().name},
                             {"auth", {{"PrivateKey", {{"key", TestKeys::get().ed25519}}}}}});
  std::string id;
  if (!bench::string_field(answer, "\"value\":\"", id))
    throw std::runtime_error("connect: " + answer);
  return id;
}

std::string open_shell(Bridge& b, const std::string& session) {
  std::string answer =
      b.call("ssh_open_shell", {{"sessionId", session}, {"cols", 200}, {"rows", 50}});
  std::string id;
  if (!bench::string_field(answer, "\"value\":\"", id))
    throw std::runtime_error("open_shell: " + answer);
  return id;
}

// Output of `shell` from now until `marker`, as decoded events.
struct ShellOutput {
  bool keep = false;  // keep the whole text (else only its length and a tail)
  std::string text;
  long long bytes = 0;
  bool done = false;
};

bool take_output(std::string_view line, std::map<std::string, ShellOutput>& shells,
                 const std::string& marker) {
  if (!bench::is_event(line, "ssh-shell-output")) return false;
  std::string shell, data;
  bench::string_field(line, "\"shellId\":\"", shell);
  bench::string_field(line, "\"data\":\"", data);
  auto it = shells.find(shell);
  if (it == shells.end()) return false;
  ShellOutput& out = it->second;
  out.bytes += static_cast<long long>(data.size());
  size_t from = out.text.size() > marker.size() ? out.text.size() - marker.size() : 0;
  out.text += data;
  if (out.text.find(marker, from) != std::string::npos) out.done = true;
  if (!out.keep && out.text.size() > 4 * marker.size())
    out.text.erase(0, out.text.size() - marker.size());
  for (auto& [id, out] : shells)
    if (!out.done) return false;
  return true;
}

const std::string kEndCommand = "; printf '%s\\n' __E''ND__\n";
const std::string kEnd = "__END__";

double shell_throughput(const Setup& s, long long& bytes) {
  Bridge b(s.bridge, s.sshd->env());
  double start = now();
  auto session = connect(b, s);
  auto shell = open_shell(b, session);
  std::map<std::string, ShellOutput> shells{{shell, {}}};
  b.send("ssh_shell_write",
         {{"shellId", shell}, {"data", "stty -echo; cat " + s.file + kEndCommand}});
  if (!b.pump([&](std::string_view line) { return take_output(line, shells, kEnd); }, 600))
    throw std::runtime_error("shell output did not end");
  double took = now() - start;
  bytes = shells[shell].bytes;
  return took;
}

double exec_throughput(const Setup& s, long long& bytes) {
  Bridge b(s.bridge, s.sshd->env());
  double start = now();
  auto session = connect(b, s);
  // The answer is measured where it was read, not copied out first: the peer
  // writes its output to /dev/null.
  long id = b.send("ssh_exec", {{"sessionId", session}, {"command", "cat " + s.exec_file}});
  double took = 0;
  b.await_answer(
      id,
      [&](std::string_view line) {
        took = now() - start;
        bytes = bench::string_field_length(line, "\"value\":\"");
      },
      600);
  return took;
}

struct Latency {
  double median = 0, p99 = 0;
};

Latency summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

constexpr int kWarmUp = 20, kRounds = 300;
constexpr int kTurns = 3;
// Raw mode, then a mark that the typed line does not contain, then cat: each
// byte written comes back once.
const std::string kCatCommand = "stty raw -echo; printf 'RE''ADY'; cat\n";
const std::string kReady = "READY";

// Both sides echo in turns, one round each, so that both see the same load.
std::pair<Latency, Latency> echo(const Setup& s) {
  // plovrin: a shell running cat.
  Bridge b(s.bridge, s.sshd->env());
  auto session = connect(b, s);
  auto shell = open_shell(b, session);
  std::map<std::string, ShellOutput> shells{{shell, {}}};
  b.send("ssh_shell_write", {{"shellId", shell}, {"data", kCatCommand}});
  if (!b.pump([&](std::string_view line) { return take_output(line, shells, kReady); }, 30))
    throw std::runtime_error("cat did not start");
  // OpenSSH: the same over its own terminal.
  auto args = s.ssh_args();
  args.insert(args.begin() + 1, "-tt");
  args.push_back(kCatCommand);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(in[1]);
    close(out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("ssh", argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string seen;
  for (char c; seen.find(kReady) == std::string::npos;) {
    if (read(out[0], &c, 1) != 1) throw std::runtime_error("ssh output");
    seen += c;
  }

  std::vector<double> ours, peer;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    // The call is made before the clock starts, as the peer's byte is.
    const std::string call = b.line("ssh_shell_write", {{"shellId", shell}, {"data", "x"}});
    double start = now();
    b.send_line(call);
    std::string data;
    if (!b.pump(
            [&](std::string_view line) {
              return bench::is_event(line, "ssh-shell-output") &&
                     bench::string_field(line, "\"data\":\"", data) &&
                     data.find('x') != std::string::npos;
            },
            30))
      throw std::runtime_error("no echo");
    if (i >= kWarmUp) ours.push_back(now() - start);

    start = now();
    if (write(in[1], "x", 1) != 1) throw std::runtime_error("ssh input");
    for (char c = 0; c != 'x';)
      if (read(out[0], &c, 1) != 1) throw std::runtime_error("ssh output");
    if (i >= kWarmUp) peer.push_back(now() - start);
  }
  close(in[1]);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  return {summarize(ours), summarize(peer)};
}

// `ssh_exec "echo hi"` on an open connection, against OpenSSH's ControlMaster
// client on a master connection it opened before (`ssh -S socket host echo
// hi`): both sides reuse one connection and open a channel per command.
constexpr int kExecRounds = 60;

std::pair<double, double> exec_on_open_connection(const Setup& s) {
  Bridge b(s.bridge, s.sshd->env());
  auto session = connect(b, s);
  const std::string socket = s.dir + "/master";
  auto master = s.ssh_args();
  master.insert(master.begin() + 1, {"-M", "-S", socket, "-N", "-o", "ControlPersist=no"});
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : master) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("ssh", argv.data());
    _exit(127);
  }
  for (int i = 0; i < 200 && access(socket.c_str(), F_OK) != 0; ++i) usleep(50000);
  if (access(socket.c_str(), F_OK) != 0) throw std::runtime_error("no ControlMaster socket");
  auto client = s.ssh_args();
  client.insert(client.begin() + 1, {"-S", socket});
  client.push_back("echo hi");
  auto run_client = [&] {
    double start = now();
    pid_t c = fork();
    if (c == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : client) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("ssh", argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(c, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ssh -S failed");
    return now() - start;
  };
  std::vector<double> ours, peer;
  for (int i = 0; i < kExecRounds + 5; ++i) {
    double start = now();
    std::string answer = b.call("ssh_exec", {{"sessionId", session}, {"command", "echo hi"}});
    double took = now() - start;
    if (answer.find("\"value\":\"hi\\n\"") == std::string::npos)
      throw std::runtime_error("ssh_exec: " + answer);
    double peer_took = run_client();
    if (i >= 5) {
      ours.push_back(took);
      peer.push_back(peer_took);
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  unlink(socket.c_str());
  return {summarize(ours).median, summarize(peer).median};
}

// 20 connections, each a shell printing its own numbered lines at the same
// time; every byte must arrive, in order.
bool many_streams(const Setup& s, double& seconds, long long& bytes) {
  constexpr int kConnections = 20, kLines = 300000;
  Bridge b(s.bridge, s.sshd->env());
  std::map<std::string, ShellOutput> shells;
  std::vector<std::string> ids;
  for (int i = 0; i < kConnections; ++i) {
    auto shell = open_shell(b, connect(b, s));
    shells[shell].keep = true;
    ids.push_back(shell);
  }
  double start = now();
  for (const auto& shell : ids)
    b.send("ssh_shell_write", {{"shellId", shell},
                               {"data", "stty -echo; printf '%s\\n' __S''TART__; seq 1 " +
                                            std::to_string(kLines) + kEndCommand}});
  if (!b.pump([&](std::string_view line) { return take_output(line, shells, kEnd); }, 600))
    return false;
  seconds = now() - start;
  std::string expected = "__START__\r\n";
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\r\n";
  expected += kEnd;
  bool all = true;
  bytes = 0;
  for (auto& [id, out] : shells) {
    size_t from = out.text.find("__START__\r\n");
    size_t to = out.text.find(kEnd, from == std::string::npos ? 0 : from);
    bool same = from != std::string::npos && to != std::string::npos &&
                out.text.compare(from, to + kEnd.size() - from, expected) == 0;
    if (!same) fprintf(stderr, "  %s: output differs\n", id.c_str());
    all = all && same;
    bytes += static_cast<long long>(expected.size());
  }
  return all;
}

double mb(long long bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <plovrin-bridge> [megabytes=200 | echo]\n", argv[0]);
    return 2;
  }
  const bool echo_only = argc > 2 && std::string(argv[2]) == "echo";
  long long megabytes = argc > 2 && !echo_only ? atoll(argv[2]) : 200;
  if (echo_only) megabytes = 1;
  try {
    SshdFixture sshd;
    Setup s;
    s.sshd = &sshd;
    s.bridge = argv[1];
    char dir[] = "/tmp/plovrin-ssh-bench-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    chmod(dir, 0755);
    s.dir = dir;
    s.file = s.dir + "/data";
    s.exec_file = s.dir + "/exec-data";
    s.key = s.dir + "/id";
    write_text(s.key, TestKeys::get().ed25519, 0600);
    make_files(s, megabytes);
    printf("SSH benchmark: %lld MB file, sshd on 127.0.0.1:%u, best of %d turns each\n", megabytes,
           sshd.port(), kTurns);

    // Each side runs three times, in turns, so that both see the same load;
    // the best time of each counts.
    auto best_of_turns = [](auto ours_fn, auto peer_fn) {
      double ours = 1e9, peer = 1e9;
      for (int i = 0; i < kTurns; ++i) {
        ours = std::min(ours, ours_fn());
        peer = std::min(peer, peer_fn());
      }
      return std::pair{ours, peer};
    };
    auto print_echo = [&] {
      auto [a, b] = echo(s);
      printf(
          "(3) echo of one byte:     plovrin median %.3f ms p99 %.3f ms   ssh median %.3f ms p99 "
          "%.3f ms   "
          "median ratio %.2fx (target <= 1.2)\n",
          a.median * 1e3, a.p99 * 1e3, b.median * 1e3, b.p99 * 1e3, a.median / b.median);
    };
    if (echo_only) {
      print_echo();
      unlink(s.file.c_str());
      unlink(s.exec_file.c_str());
      unlink(s.key.c_str());
      rmdir(dir);
      return 0;
    }
    long long bytes = 0;
    auto [shell_ours, shell_peer] =
        best_of_turns([&] { return shell_throughput(s, bytes); },
                      [&] { return time_ssh(s, true, "cat " + s.file); });
    if (bytes < s.pty_size) fprintf(stderr, "  shell: %lld of %lld bytes\n", bytes, s.pty_size);
    printf(
        "(1) shell through a pty:  plovrin %7.1f MB/s   ssh -tt %7.1f MB/s   ratio %.2fx (target "
        ">= 1.0)\n",
        mb(s.size) / shell_ours, mb(s.size) / shell_peer, shell_peer / shell_ours);

    auto [exec_ours, exec_peer] =
        best_of_turns([&] { return exec_throughput(s, bytes); },
                      [&] { return time_ssh(s, false, "cat " + s.exec_file); });
    if (bytes != s.exec_size) fprintf(stderr, "  exec: %lld of %lld bytes\n", bytes, s.exec_size);
    printf(
        "(2) ssh_exec of %lld MB:   plovrin %7.1f MB/s   ssh     %7.1f MB/s   ratio %.2fx (target "
        ">= 0.5)\n",
        kExecMegabytes, mb(s.exec_size) / exec_ours, mb(s.exec_size) / exec_peer,
        exec_peer / exec_ours);

    print_echo();

    auto [exec_open, exec_master] = exec_on_open_connection(s);
    printf(
        "(5) ssh_exec \"echo hi\" on an open connection: plovrin median %.2f ms   ssh -S median "
        "%.2f "
        "ms   ratio %.2fx (target <= 1.2)\n",
        exec_open * 1e3, exec_master * 1e3, exec_open / exec_master);

    double seconds = 0;
    bool intact = many_streams(s, seconds, bytes);
    printf("(4) 20 connections at once: %.1f MB in %.2f s, %s\n", mb(bytes), seconds,
           intact ? "every byte arrived in order" : "OUTPUT LOST OR REORDERED");
    unlink(s.file.c_str());
    unlink(s.exec_file.c_str());
    unlink(s.key.c_str());
    rmdir(dir);
    return intact ? 0 : 1;
  } catch (const std::exception& e) {
    fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
}
