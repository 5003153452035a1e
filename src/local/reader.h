#pragma once
// The readers of the local sessions: one thread each, turning a terminal's
// output into "local-pty-output" events and its end into "ssh-status".
#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/threads.h"
#include "framework/fd.h"
#include "framework/host.h"
#include "local/latch.h"
#include "local/pty.h"

namespace plovrin::local {

// Gets a reader out of a blocking read: after a latch it watches has been
// raised, `interrupt` signals the reader's thread until it has left its reads.
// (Blocking reads keep up with a terminal far better than polling does.)
class ReadWake {
 public:
  void enter();  // by the reader, before its first read
  void leave();  // by the reader, after its last
  void interrupt();

 private:
  std::mutex lock_;
  std::condition_variable left_;
  pthread_t thread_{};
  bool reading_ = false;
};

class Readers {
 public:
  Readers();
  ~Readers() { stop_all(); }
  // Stops every reader still running and joins it; a child not yet ended is
  // left to the system.
  void stop_all();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // Reads `master` (a handle of its own) until end of output, an error or
  // `hangup`; then reaps `child`.
  void start(Host& host, std::string id, Fd master, std::shared_ptr<Latch> hangup,
             std::shared_ptr<ReadWake> wake, std::shared_ptr<Child> child);

  static constexpr size_t kReadSize = 8192;

 private:
  Latch shutdown_;
  ThreadSet threads_;  // after `shutdown_`, which its threads read
};

}  // namespace plovrin::local
