/*
 * Starts the relay binary as a child process for the tests and tears it down again. spawn forks
 * and execs RELAY_BINARY, optionally redirecting stdout and stderr and capping open descriptors.
 * The RelayProcess constructor learns the port from the first line the child writes to a pipe.
 * stop and the destructor send SIGTERM and reap through wait_exit, which falls back to SIGKILL.
 * run_relay instead runs the binary to completion and collects its stderr until EOF, and TempDir
 * gives each test a fresh directory that is removed on destruction.
 */
#include "relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

constexpr int kStartTimeoutMs = 20000;

// The descriptor limit is set in the child before execv, so only the relay inherits it; soft and
// hard limits are both set. A negative fd leaves that stream as the test's own. Exit status 127
// marks a failed exec.
pid_t spawn(const std::vector<std::string>& args, int out_fd, int err_fd, int max_open_files = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    if (max_open_files > 0) {
      rlimit limit{static_cast<rlim_t>(max_open_files), static_cast<rlim_t>(max_open_files)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(RELAY_BINARY));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(RELAY_BINARY, argv.data());
    _exit(127);
  }
  return pid;
}

// Reads from fd until EOF or `stop_at` is seen, for at most timeout_ms.
std::string read_until(int fd, const std::string& stop_at, int timeout_ms) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // With an empty `stop_at` the loop ends only at EOF, timeout or a read error; run_relay relies
  // on this to collect all of stderr.
  while (stop_at.empty() || out.find(stop_at) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd, POLLIN, 0};
    // The remaining time is recomputed on every round, so the whole call is bounded by
    // `timeout_ms`. A poll timeout or error returns whatever was read so far.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int wait_exit(pid_t pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A normal exit gives its code, and death by signal gives 128 plus the signal, so SIGKILL
    // yields 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Past the deadline the child is killed and reaped, so no zombie is left, and -1 is reported.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "relay-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, which is why the string's own writable buffer is passed.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

RelayProcess::RelayProcess(const std::filesystem::path& data_dir,
                           std::vector<std::string> extra_args,
                           const std::filesystem::path& stderr_file, int max_open_files) {
  // Port 0 makes the relay pick a free port, which it reports on its first stdout line.
  std::vector<std::string> args = {"--port", "0", "--data-dir", data_dir.string()};
  // Each relay's hook socket is its own, whatever XDG_RUNTIME_DIR says.
  if (std::find(extra_args.begin(), extra_args.end(), "--hook-socket") == extra_args.end()) {
    hook_socket_ = data_dir / "hooks.sock";
    args.insert(args.end(), {"--hook-socket", hook_socket_.string()});
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  int fds[2];
  // Both ends are close-on-exec; dup2 in the child gives the relay a plain copy of the write end
  // as stdout. Closing the parent's copy lets read_until see EOF if the relay dies before
  // printing.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int err_fd = -1;
  if (!stderr_file.empty())
    err_fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn(args, fds[1], err_fd, max_open_files);
  close(fds[1]);
  if (err_fd >= 0) close(err_fd);
  std::string line = read_until(fds[0], "\n", kStartTimeoutMs);
  close(fds[0]);
  const std::string prefix = "listening on http://127.0.0.1:";
  // rfind with position 0 is a prefix test; a failed start still reaps the child before throwing.
  if (line.rfind(prefix, 0) != 0) {
    stop();
    throw std::runtime_error("relay did not start: '" + line + "'");
  }
  // atoi stops at the newline, so "…:41233\n" gives 41233.
  port_ = std::atoi(line.c_str() + prefix.size());
}

RelayProcess::~RelayProcess() { stop(); }

int RelayProcess::open_descriptors() const {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

bool RelayProcess::running() {
  if (pid_ < 0) return false;
  return waitpid(pid_, nullptr, WNOHANG) == 0;
}

int RelayProcess::stop() {
  // After a stop, pid_ is -1, so the destructor does nothing more and a second stop returns -1.
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  int status = wait_exit(pid_, 10000);
  pid_ = -1;
  return status;
}

RunResult run_relay(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(args, -1, fds[1]);
  close(fds[1]);
  // stderr is drained until EOF before waiting, so a chatty child cannot block on a full pipe
  // while the test waits for it.
  std::string err = read_until(fds[0], "", 10000);
  close(fds[0]);
  return {wait_exit(pid, 10000), err};
}
