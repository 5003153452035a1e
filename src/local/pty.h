#pragma once
// Pseudo-terminals and the programs that run on them: opening a pair, starting
// a program or the login shell on the slave side, and the child's lifetime.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "framework/fd.h"

namespace plovrin::local {

// The program of one session. Shared by the session (which hangs it up) and
// its reader (which reaps it), so a signal never reaches a recycled pid.
class Child {
 public:
  Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid() const { return pid_; }
  // SIGHUP to the child's process group, unless the child has been reaped.
  void hang_up();
  // Waits until the child has ended and reaps it, or until `stop_fd` becomes
  // readable (the child is then left to the system). Once `hangup_fd` is
  // readable (the session was let go of), a child that has not ended within
  // kHangUpGrace is killed with its process group: it has no terminal any
  // more, and the wait for it stays bounded.
  void reap(int stop_fd, int hangup_fd);

  static constexpr int kHangUpGraceMs = 2000;
  // SIGKILL and reap at once: for a child that never became a session.
  void kill_and_reap();

 private:
  std::mutex lock_;
  pid_t pid_;
  Fd pidfd_;
  bool reaped_ = false;
};

struct SpawnedPty {
  Fd master;  // blocking (the reader's way), close-on-exec
  std::shared_ptr<Child> child;
};

// Opens a pseudo-terminal of `rows` x `cols` and starts `command` on it (its
// first element looked up on PATH; empty: the user's login shell), in the
// home directory with TERM "xterm-256color". Fails with "Failed to open PTY: {}"
// or "Failed to spawn shell: {}".
Result<SpawnedPty> spawn_pty(const std::vector<std::string>& command, uint16_t rows, uint16_t cols);

}  // namespace plovrin::local
