/*
 * Runs tmux once as a child process and collects its standard output. `start` launches "tmux -u"
 * with the given arguments, standard input from /dev/null, a UTF-8 LANG and output and errors on
 * non-blocking pipes. `run_tmux` then polls a pidfd and both pipes until tmux exits or the
 * deadline passes; past the deadline tmux is killed and reaped. An exit by signal or with a
 * non-zero code yields an empty string, not an error.
 */
#include "local/tmux_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "common/utf8.h"
#include "framework/fd.h"
#include "local/os_error.h"

extern char** environ;

namespace plovrin::local {

namespace {

Error unavailable(const std::string& cause) { return fail("tmux not available: " + cause); }

// Reads what is there now; false at end of file or error.
bool read_some(int fd, std::string* into) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // A null `into` means the bytes are read only to empty the pipe, then thrown away.
      if (into) into->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // True only for EAGAIN: the pipe is empty but still open, so polling goes on. End of file or
    // any other error gives false, and the caller drops that descriptor.
    return n < 0 && errno == EAGAIN;
  }
}

struct Spawned {
  pid_t pid = -1;
  Fd out, err;
};

Result<Spawned> start(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) < 0) return unavailable(os_error(errno));
  // Each pair goes into Fd at once, so if the second pipe2 fails, the first pipe is closed on
  // return.
  Fd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) < 0) return unavailable(os_error(errno));
  Fd err_r(err[0]), err_w(err[1]);

  std::vector<std::string> argv_s{"tmux", "-u"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  // Every LANG entry is dropped and exactly one UTF-8 LANG is added at the end.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LANG=", 5) != 0) env_s.emplace_back(*e);
  }
  env_s.emplace_back("LANG=en_US.UTF-8");
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  // Descriptors from 3 up are closed in the child, so tmux holds no other handles of this process.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no signals blocked and every handler at its default, whatever the
  // calling thread blocks or catches.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "tmux", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) return unavailable(os_error(rc));
  // The write ends close when this function returns, so the parent keeps only the read ends.
  Spawned s{pid, std::move(out_r), std::move(err_r)};
  for (int fd : {s.out.get(), s.err.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return s;
}

int wait_for(pid_t pid) {
  int status = 0;
  // Only EINTR is retried; on any other error the status stays 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

Error too_slow() {
  return unavailable("tmux did not finish within " + std::to_string(kTmuxTimeLimit.count()) +
                     " s and was stopped");
}

}  // namespace

Result<std::string> run_tmux(const std::vector<std::string>& args, TmuxDeadline deadline) {
  // Checked first, so once the deadline has passed no further tmux is started.
  if (std::chrono::steady_clock::now() >= deadline) return too_slow();
  auto spawned = start(args);
  if (!spawned) return fail(spawned.error());
  const pid_t pid = spawned->pid;
  // The pidfd becomes readable when tmux exits, which lets the exit be polled together with the
  // pipes.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    std::string cause = os_error(errno);
    ::kill(pid, SIGKILL);
    wait_for(pid);
    return unavailable(cause);
  }

  std::string out;
  // Until tmux itself has ended: a server it started may keep the pipes open.
  pollfd fds[3] = {
      {pidfd.get(), POLLIN, 0}, {spawned->out.get(), POLLIN, 0}, {spawned->err.get(), POLLIN, 0}};
  bool ended = false;
  while (!ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The one extra millisecond covers the cast's truncation: 1.9 ms left becomes 1, and the poll
    // waits 2, so it does not wake early and spin.
    int n = ::poll(fds, 3, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[0].revents) ended = true;
    if (fds[1].revents && !read_some(fds[1].fd, &out)) fds[1].fd = -1;
    if (fds[2].revents && !read_some(fds[2].fd, nullptr))
      fds[2].fd = -1;  // read to keep tmux from blocking, then dropped
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    wait_for(pid);
    return too_slow();
  }
  // Output written just before the exit may still be in the pipe, so it is drained once more;
  // stderr is not.
  if (fds[1].fd >= 0) read_some(fds[1].fd, &out);
  int status = wait_for(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string();
  return decode_utf8_lossy(out);
}

}  // namespace plovrin::local
