#include "local/reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "ssh/events.h"
#include "ssh/utf8.h"

namespace plovrin::local {

namespace {

void emit_status(Host& host, const std::string& id, const char* status, std::string message) {
  host.emit("ssh-status",
            ssh::SshStatusEvent{id, std::nullopt, status, std::move(message)}.to_json());
}

// Until the terminal ends (reported) or the session is hung up or the
// application stops (not reported: nobody is listening for it any more).
void read_loop(Host& host, const std::string& id, int fd, const Latch& hangup,
               const Latch& shutdown) {
  std::string pending;
  char buf[Readers::kReadSize];
  size_t filled = 0;
  auto flush = [&] {
    std::string text = ssh::drain_utf8(pending, std::string_view(buf, filled));
    filled = 0;
    if (!text.empty())
      host.emit("local-pty-output", ssh::SshOutputEvent{id, std::move(text)}.to_json());
  };
  for (;;) {
    if (hangup.raised() || shutdown.raised()) return;
    ssize_t n = ::read(fd, buf + filled, sizeof buf - filled);
    if (n > 0) {
      // The terminal hands out little at a time: take what is already there,
      // up to a full buffer, into one event.
      filled += static_cast<size_t>(n);
      if (filled == sizeof buf) flush();
      continue;
    }
    const int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    if (filled > 0) flush();
    // Linux reports the slave side's last close as EIO on the master.
    if (n == 0 || err == EIO) {
      emit_status(host, id, "disconnected", "Shell exited");
      return;
    }
    if (err != EAGAIN) {
      emit_status(host, id, "error", "Read error: " + os_error(err));
      return;
    }
    pollfd fds[3] = {{fd, POLLIN, 0}, {hangup.fd(), POLLIN, 0}, {shutdown.fd(), POLLIN, 0}};
    while (::poll(fds, 3, -1) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

void Readers::start(Host& host, std::string id, Fd master, std::shared_ptr<Latch> hangup,
                    std::shared_ptr<Child> child) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&host, id = std::move(id), fd = std::move(master), hangup = std::move(hangup),
                      child = std::move(child), done, this]() mutable {
    read_loop(host, id, fd.get(), *hangup, shutdown_);
    fd.reset();
    child->reap(shutdown_.fd());
    done->store(true);
  });
  std::lock_guard hold(lock_);
  // Join the readers that have finished, so threads do not pile up.
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
  running_.push_back(Running{std::move(thread), std::move(done)});
}

Readers::~Readers() {
  shutdown_.raise();
  std::lock_guard hold(lock_);
  for (auto& r : running_) r.thread.join();
}

}  // namespace plovrin::local
