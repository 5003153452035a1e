/*
 * Starts a program on a new pseudo-terminal and keeps track of the child until it is reaped.
 * spawn_pty opens the master and slave, sets the window size and builds the whole exec plan before
 * fork. The forked child becomes a session leader on the slave and tries each candidate path. It
 * reports a failed exec's errno through a close-on-exec pipe, so an empty read in the parent means
 * the exec succeeded. Child guards reaped_ with lock_, so hang_up, reap and kill_and_reap never
 * signal a pid that has already been reaped.
 */
#include "local/pty.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "local/os_error.h"

extern char** environ;

namespace plovrin::local {

// The negative pid signals the whole process group, which setsid in the child made equal to its
// pid.
void Child::hang_up() {
  std::lock_guard hold(lock_);
  if (!reaped_) ::kill(-pid_, SIGHUP);
}

// Polls the pidfd, stop_fd and hangup_fd together. stop_fd returns without reaping. hangup_fd
// starts a kHangUpGraceMs grace period, after which the group gets SIGKILL. Without a pidfd it
// blocks in waitpid.
void Child::reap(int stop_fd, int hangup_fd) {
  if (pidfd_) {
    using Clock = std::chrono::steady_clock;
    pollfd fds[3] = {{pidfd_.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}, {hangup_fd, POLLIN, 0}};
    std::optional<Clock::time_point> kill_at;  // once hung up
    bool killed = false;
    for (;;) {
      int wait_ms = -1;
      if (kill_at && !killed) {
        // The wait is the time left until kill_at, clamped to 0..kHangUpGraceMs; with 30 ms left
        // poll waits 30 ms, and past the deadline it waits 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*kill_at - Clock::now()).count();
        wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, kHangUpGraceMs));
      }
      // Once the hang-up is seen, its fd is dropped from the poll; it can stay readable and would
      // make poll return at once.
      int n = ::poll(fds, kill_at ? 2 : 3, wait_ms);
      if (n < 0 && errno == EINTR) continue;
      // A poll failure or the stop fd leaves the child unreaped.
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      // A readable pidfd means the child has exited; it is collected below.
      if (fds[0].revents) break;
      if (!kill_at && (fds[2].revents & POLLIN)) {
        kill_at = Clock::now() + std::chrono::milliseconds(kHangUpGraceMs);
      } else if (kill_at && !killed && Clock::now() >= *kill_at) {
        std::lock_guard hold(lock_);
        if (!reaped_) ::kill(-pid_, SIGKILL);
        killed = true;
      }
    }
  }
  std::lock_guard hold(lock_);
  // Only this pid: a wait for any child would take tmux runs' exit statuses.
  while (!reaped_) {
    pid_t r = ::waitpid(pid_, nullptr, pidfd_ ? WNOHANG : 0);
    if (r == pid_ || (r < 0 && errno != EINTR)) reaped_ = true;
    if (r == 0) return;  // not ended after all; leave it
  }
}

// SIGKILL goes to this pid only, not its group, and waitpid blocks until it is collected.
void Child::kill_and_reap() {
  std::lock_guard hold(lock_);
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

namespace {

// Replaces any inherited TERM in the child's environment.
constexpr char kTerm[] = "TERM=xterm-256color";

// Everything the child needs, built before fork: after it only
// async-signal-safe calls are allowed.
struct ExecPlan {
  std::vector<std::string> candidates;  // paths to try, in order
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::string home;
  std::string program;  // for the error text
};

// Reads the current user's passwd entry; returns empty when the lookup fails, with a 16384-byte
// buffer if sysconf gives no size.
std::string account_field(bool shell) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  const char* field = shell ? pw.pw_shell : pw.pw_dir;
  return field ? field : "";
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Tries $SHELL, then the account's shell, each only when it is an executable regular file, and
// falls back to /bin/sh.
std::string login_shell() {
  if (const char* env = std::getenv("SHELL"); env && is_executable_file(env)) return env;
  std::string shell = account_field(true);
  return is_executable_file(shell) ? shell : "/bin/sh";
}

// A name containing a slash is used as is. With PATH "/usr/bin::/bin" and "vim" the candidates are
// "/usr/bin/vim", "./vim" and "/bin/vim".
std::vector<std::string> path_candidates(const std::string& program) {
  if (program.empty()) return {};  // names no program: "No such file or directory"
  if (program.find('/') != std::string::npos) return {program};
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    out.push_back((dir.empty() ? "." : dir) + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

ExecPlan make_plan(const std::vector<std::string>& command) {
  ExecPlan plan;
  if (command.empty()) {
    std::string shell = login_shell();
    // For "/bin/bash" base is "bash", so argv[0] becomes "-bash". Without a slash, rfind's npos +
    // 1 is 0 and the whole name is kept.
    std::string base = shell.substr(shell.rfind('/') + 1);
    plan.candidates = {shell};
    plan.argv = {"-" + base};  // a leading dash makes it a login shell
    plan.program = shell;
  } else {
    plan.candidates = path_candidates(command[0]);
    plan.argv = command;
    plan.program = command[0];
  }
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "TERM=", 5) != 0) plan.envp.emplace_back(*e);
  }
  plan.envp.emplace_back(kTerm);
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to the account's home directory.
  plan.home = home && *home ? home : account_field(false);
  return plan;
}

// The pointers point into the strings' own buffers, so those strings must stay alive and unchanged
// until execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void exec_child(int slave, int error_pipe, ExecPlan& plan, char* const* argv,
                             char* const* envp) {
  sigset_t none;
  sigemptyset(&none);
  // The mask and handlers are reset so the program does not inherit this process's signal setup.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  int err = 0;
  // setsid makes the child a session and group leader, and TIOCSCTTY then gives it the slave as
  // its controlling terminal.
  if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0) err = errno;
  if (!err) {
    for (int fd = 0; fd < 3; ++fd) {
      if (dup2(slave, fd) < 0) err = errno;
    }
  }
  if (!err) {
    // Nothing of ours may leak into the program, whatever other threads opened.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
      // If close_range fails, each fd up to 65536 is marked by hand; the error pipe is already
      // close-on-exec from pipe2.
      for (int fd = 3; fd < 65536; ++fd) {
        if (fd != error_pipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    if (!plan.home.empty() && chdir(plan.home.c_str()) < 0) {
      // No home directory: stay where we are, as a terminal would.
    }
    // ENOENT is the result when no candidate exists. EACCES is remembered while the search goes
    // on, and any other error stops it.
    err = ENOENT;
    for (auto& path : plan.candidates) {
      execve(path.c_str(), argv, envp);
      if (errno == EACCES) {
        err = EACCES;
      } else if (errno != ENOENT && errno != ENOTDIR) {
        err = errno;
        break;
      }
    }
  }
  // Reached only when setup or every exec failed; the parent reads this errno.
  [[maybe_unused]] auto n = write(error_pipe, &err, sizeof err);
  _exit(127);
}

Error spawn_error(const std::string& program, int err) {
  return fail("Failed to spawn shell: " + program + ": " + os_error(err));
}

}  // namespace

Result<SpawnedPty> spawn_pty(const std::vector<std::string>& command, uint16_t rows,
                             uint16_t cols) {
  auto pty_error = [](int err) { return fail("Failed to open PTY: " + os_error(err)); };
  // O_NOCTTY keeps this process from taking the terminal as its controlling terminal.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return pty_error(errno);
  char name[128];
  if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0 ||
      ::ptsname_r(master.get(), name, sizeof name) != 0)
    return pty_error(errno);
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return pty_error(errno);
  winsize size{rows, cols, 0, 0};
  if (::ioctl(master.get(), TIOCSWINSZ, &size) < 0) return pty_error(errno);

  // Built before fork because the child may only make async-signal-safe calls.
  ExecPlan plan = make_plan(command);
  auto argv = pointers(plan.argv);
  auto envp = pointers(plan.envp);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) return spawn_error(plan.program, errno);
  Fd error_read(pipe_fds[0]), error_write(pipe_fds[1]);

  pid_t pid = ::fork();
  if (pid < 0) return spawn_error(plan.program, errno);
  if (pid == 0) exec_child(slave.get(), error_write.get(), plan, argv.data(), envp.data());

  // Only the child holds the slave side from here on.
  slave.reset();
  // The parent's write end must close, or the read below would never see end-of-file after a
  // successful exec.
  error_write.reset();
  auto child =
      std::make_shared<Child>(pid, Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
  int err = 0;
  ssize_t n;
  // Blocks until the exec closes the pipe (n == 0) or the child writes its errno.
  while ((n = ::read(error_read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    // The failed child is killed and reaped so it leaves no zombie.
    child->kill_and_reap();
    return spawn_error(plan.program, err);
  }
  return SpawnedPty{std::move(master), std::move(child)};
}

}  // namespace plovrin::local
