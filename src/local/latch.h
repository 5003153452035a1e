#pragma once
// A one-way flag that threads can both test cheaply and wait on with poll():
// raised once, it stays raised.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "framework/fd.h"

namespace plovrin::local {

class Latch {
 public:
  Latch() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void raise() {
    if (raised_.exchange(true)) return;
    uint64_t one = 1;
    // The counter stays non-zero, so every poller sees the latch readable.
    [[maybe_unused]] auto n = ::write(event_.get(), &one, sizeof one);
  }
  bool raised() const { return raised_.load(std::memory_order_relaxed); }
  int fd() const { return event_.get(); }

 private:
  std::atomic<bool> raised_{false};
  Fd event_;
};

// A wake-up that one thread signals and another takes, also through poll().
class Wakeup {
 public:
  Wakeup() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void signal() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event_.get(), &one, sizeof one);
  }
  // True when it had been signalled since the last take.
  bool take() {
    uint64_t count = 0;
    return ::read(event_.get(), &count, sizeof count) == sizeof count && count > 0;
  }
  int fd() const { return event_.get(); }

 private:
  Fd event_;
};

}  // namespace plovrin::local
