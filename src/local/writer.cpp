/*
 * Writes input to a pseudo-terminal master without blocking the caller. write sends what the
 * terminal takes at once and queues the rest, together with any later writes and resizes, in one
 * FIFO. A drain thread, started on the first backlog, works through that FIFO under lock_. Between
 * writes it waits in poll on the master and on the stop latch's descriptor. A queued write that
 * fails clears the queue and leaves its cause in failure_, which the next write call returns.
 */
#include "local/writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "local/os_error.h"

namespace plovrin::local {

namespace {
// Empty text means success; callers check emptiness rather than a flag.
std::string set_size(int master, uint16_t rows, uint16_t cols) {
  winsize size{rows, cols, 0, 0};
  return ::ioctl(master, TIOCSWINSZ, &size) < 0 ? os_error(errno) : std::string();
}
}  // namespace

PtyWriter::PtyWriter(int master, std::shared_ptr<Latch> stop)
    : master_(master), stop_(std::move(stop)) {}

// Raising the latch before notifying wakes both places drain can wait: the condition variable
// through its predicate, and poll through the latch's descriptor. Joining then keeps the thread
// from outliving this.
PtyWriter::~PtyWriter() {
  stop_->raise();
  {
    std::lock_guard hold(lock_);
    queued_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

// Returns done when every byte went out; again on EAGAIN, with the unsent tail left in `bytes`.
// The written prefix is erased and subtracted from queued_bytes_, clamped at zero. The original
// flags are restored whichever way the loop ends.
PtyWriter::Step PtyWriter::write_some(std::string& bytes, std::string& error) {
  // The terminal stays blocking for its reader; only our own writes are made
  // non-blocking, under lock_, for as long as they take.
  const int flags = ::fcntl(master_, F_GETFL);
  if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) < 0) {
    error = os_error(errno);
    return Step::failed;
  }
  size_t done = 0;
  Step step = Step::done;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      step = Step::again;
      break;
    } else {
      error = n < 0 ? os_error(errno) : "the terminal took no bytes";
      step = Step::failed;
      break;
    }
  }
  ::fcntl(master_, F_SETFL, flags);
  bytes.erase(0, done);
  queued_bytes_ -= std::min(queued_bytes_, done);
  return step;
}

Result<void> PtyWriter::write(std::string_view bytes) {
  std::lock_guard hold(lock_);
  if (failure_) {
    std::string cause = std::move(*failure_);
    failure_.reset();
    return fail("Write failed: " + cause);
  }
  if (bytes.empty()) return {};
  // While anything is queued, new bytes go behind it to keep their order. They join the last entry
  // unless that entry is a resize, which must keep its place between the bytes around it.
  if (!queue_.empty()) {
    if (queued_bytes_ + bytes.size() > kQueueLimit)
      return fail("Write failed: the program is not reading its input");
    queued_bytes_ += bytes.size();
    if (!queue_.back().size) {
      queue_.back().bytes.append(bytes);
    } else {
      queue_.push_back(Op{std::string(bytes), {}});
    }
    return {};
  }
  std::string rest(bytes);
  std::string error;
  // Counted before sending because write_some subtracts what it sends: for 100 bytes with 60
  // taken, 40 stay counted.
  queued_bytes_ += rest.size();
  Step step = write_some(rest, error);
  if (step == Step::failed) {
    queued_bytes_ = 0;
    return fail("Write failed: " + error);
  }
  // With 20 MiB given and 2 MiB taken, the 18 MiB left exceed the 16 MiB limit, so nothing is
  // queued.
  if (step == Step::again && rest.size() > kQueueLimit) {
    // The same bound as for later writes: the rest is not held back either.
    queued_bytes_ = 0;
    return fail("Write failed: the program is not reading its input (" +
                std::to_string(bytes.size() - rest.size()) + " of " + std::to_string(bytes.size()) +
                " bytes sent)");
  }
  if (step == Step::again) {
    queue_.push_back(Op{std::move(rest), {}});
    // The thread is started once, on the first backlog, and lives until the destructor.
    if (!thread_.joinable()) thread_ = std::thread([this] { drain(); });
    queued_.notify_one();
  }
  return {};
}

Result<void> PtyWriter::resize(uint16_t rows, uint16_t cols) {
  std::lock_guard hold(lock_);
  if (!queue_.empty()) {
    queue_.push_back(Op{{}, std::pair{rows, cols}});
    return {};
  }
  std::string error = set_size(master_, rows, cols);
  if (!error.empty()) return fail("Resize failed: " + error);
  return {};
}

void PtyWriter::drain() {
  std::unique_lock hold(lock_);
  for (;;) {
    queued_.wait(hold, [&] { return !queue_.empty() || stop_->raised(); });
    if (stop_->raised()) return;
    Op& op = queue_.front();
    if (op.size) {
      set_size(master_, op.size->first, op.size->second);  // nobody left to tell
      queue_.pop_front();
      continue;
    }
    std::string error;
    Step step = write_some(op.bytes, error);
    if (step == Step::done) {
      queue_.pop_front();
      continue;
    }
    if (step == Step::again) {
      // Unlocked while polling so that write and resize can keep queuing meanwhile.
      hold.unlock();
      pollfd fds[2] = {{master_, POLLOUT, 0}, {stop_->fd(), POLLIN, 0}};
      int n;
      while ((n = ::poll(fds, 2, -1)) < 0 && errno == EINTR) {
      }
      hold.lock();
      // Writability, or a wake from the stop descriptor, retries the write or ends the loop
      // through the stop check. Hang-up or error flags fall through to the failure.
      if (n > 0 && !(fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) continue;
      if (stop_->raised()) return;
      error = "the terminal hung up";
    }
    // The rest of the queue is dropped with the failure; the next call hears of it.
    failure_ = error;
    queue_.clear();
    queued_bytes_ = 0;
  }
}

}  // namespace plovrin::local
