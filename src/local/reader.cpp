#include "local/reader.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/events.h"
#include "common/utf8.h"
#include "local/os_error.h"

namespace plovrin::local {

namespace {

// A real-time signal of our own, well clear of those the toolkit uses; its
// handler does nothing, it only ends a blocking read with EINTR.
int wake_signal() { return SIGRTMIN + 6; }

void install_wake_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the read must return
    sigaction(wake_signal(), &action, nullptr);
  });
}

void emit_status(Host& host, const std::string& id, const char* status, std::string message) {
  host.emit("ssh-status", SshStatusEvent{id, std::nullopt, status, std::move(message)}.to_json());
}

// Until the terminal ends (reported) or the session is hung up or the
// application stops (not reported: nobody is listening for it any more).
// Past its stream's bound the reader stops reading, so the program blocks on
// its output, and goes on when the page has taken what was sent.
void read_loop(Host& host, OutputStream& out, const std::string& id, int fd, const Latch& hangup,
               const Latch& shutdown, Wakeup& drained) {
  std::string pending;
  char buf[Readers::kReadSize];
  size_t filled = 0;
  bool paused = false;
  auto flush = [&] {
    std::string text = drain_utf8(pending, std::string_view(buf, filled));
    filled = 0;
    if (text.empty()) return;
    size_t bytes = text.size();
    if (!out.emit("local-pty-output", SshOutputEvent{id, std::move(text)}.to_json(), bytes))
      paused = true;
  };
  auto stopped = [&] { return hangup.raised() || shutdown.raised(); };
  // Waits for `events` on the terminal, or for the stream to drain when
  // `events` is 0; false once the session or the application stops.
  auto wait = [&](short events) {
    pollfd fds[3] = {{events ? fd : drained.fd(), events ? events : short(POLLIN), 0},
                     {hangup.fd(), POLLIN, 0},
                     {shutdown.fd(), POLLIN, 0}};
    while (::poll(fds, 3, -1) < 0 && errno == EINTR) {
      if (stopped()) return false;
    }
    return !stopped();
  };
  for (;;) {
    if (stopped()) return;
    if (paused) {
      if (!wait(0)) return;
      if (!drained.take()) continue;
      paused = false;
    }
    ssize_t n = ::read(fd, buf + filled, sizeof buf - filled);
    if (n > 0) {
      // The terminal hands out little at a time: take what is there already,
      // up to a full buffer, into one event.
      filled += static_cast<size_t>(n);
      int more = 0;
      if (filled < sizeof buf && ::ioctl(fd, FIONREAD, &more) == 0 && more > 0) continue;
      flush();
      continue;
    }
    const int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;  // retried; a hang-up is seen at the top
    if (filled > 0) flush();
    if (err == EAGAIN) {
      // A write made the terminal non-blocking for a moment.
      wait(POLLIN);
      continue;
    }
    if (stopped()) return;
    // Linux reports the slave side's last close as EIO on the master.
    if (err == 0 || err == EIO) {
      emit_status(host, id, "disconnected", "Shell exited");
    } else {
      emit_status(host, id, "error", "Read error: " + os_error(err));
    }
    return;
  }
}

}  // namespace

void ReadWake::enter() {
  std::lock_guard hold(lock_);
  thread_ = pthread_self();
  reading_ = true;
}

void ReadWake::leave() {
  std::lock_guard hold(lock_);
  reading_ = false;
  left_.notify_all();
}

void ReadWake::interrupt() {
  std::unique_lock hold(lock_);
  // Again and again: a signal that lands just before the read would be lost.
  while (reading_) {
    pthread_kill(thread_, wake_signal());
    left_.wait_for(hold, std::chrono::milliseconds(2));
  }
}

Readers::Readers() { install_wake_handler(); }

void Readers::start(Host& host, std::string id, Fd master, std::shared_ptr<Latch> hangup,
                    std::shared_ptr<ReadWake> wake, std::shared_ptr<Child> child) {
  auto drained = std::make_shared<Wakeup>();
  // The stream may call back once more while it is destroyed: the wake-up it
  // signals is shared, so it outlives the reader.
  auto out = host.open_output(id, [drained] { drained->signal(); });
  threads_.start(
      [&host, id = std::move(id), fd = std::move(master), hangup = std::move(hangup), wake,
       child = std::move(child), drained, out = std::move(out), this]() mutable {
        // Worker threads block every signal; this one must hear its wake-up.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, wake_signal());
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        pthread_setname_np(pthread_self(), "local-reader");
        wake->enter();
        read_loop(host, *out, id, fd.get(), *hangup, shutdown_, *drained);
        wake->leave();
        out.reset();
        fd.reset();
        child->reap(shutdown_.fd(), hangup->fd());
      },
      [wake] { wake->interrupt(); });
}

void Readers::stop_all() {
  shutdown_.raise();
  threads_.join_all();
}

}  // namespace plovrin::local
