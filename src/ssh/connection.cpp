#include "ssh/connection.h"

#include <libssh/server.h>  // ssh_send_keepalive, which clients may send too
#include <linux/sockios.h>  // SIOCOUTQNSD
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "ssh/connection_core.h"
#include "ssh/trace.h"

namespace plovrin::ssh {

namespace {

// A connection that has received nothing for this long is asked for a reply;
// one that does not answer within kProbeTimeout has gone.
constexpr auto kKeepAliveIdle = std::chrono::seconds(10);
constexpr auto kProbeTimeout = std::chrono::seconds(15);
constexpr int kPollMs = 1000;
// How long a disconnect waits for what is queued (the channels' closes) to go out.
constexpr auto kFlushTime = std::chrono::seconds(2);
constexpr int kClosingPollMs = 20;
// What the kernel may hold unsent: beyond it the socket takes no more, and
// what is queued waits in our per-channel queues, where a key can pass it.
constexpr int kUnsentLimit = 128 << 10;
// Left under it for what libssh sends of its own (window adjustments,
// requests) beside the data a round hands it.
constexpr int kUnsentMargin = 16 << 10;
// How soon the loop looks again while data waits for room in the kernel.
constexpr int kRoomPollMs = 5;

// Once the connection has ended: every operation fails with the reason.
class Ended final : public Protocol {
 public:
  explicit Ended(std::string reason) : reason_(std::move(reason)) {}
  bool alive() override { return false; }
  std::string error() override { return reason_; }
  void open_channel(std::shared_ptr<ExecOutput>, Then<uint32_t> opened) override {
    opened(*this, fail(reason_));
  }
  void request(uint32_t, std::function<int(ssh_channel)>, Then<void> replied) override {
    replied(*this, fail(reason_));
  }
  void write(uint32_t, std::string data, Done<void> done) override {
    done(fail("the connection has ended (" + reason_ + "); 0 of " + std::to_string(data.size()) +
              " bytes were sent"));
  }
  void resize(uint32_t, uint32_t, uint32_t, Done<void> done) override {
    done(fail("the connection has ended (" + reason_ + ")"));
  }
  void close_channel(uint32_t) override {}
  void resume(uint32_t) override {}
  void disconnect(const char*) override {}

 private:
  std::string reason_;
};

// libssh writes its disconnect message only when it believes the socket
// writable and closes the socket right after: say that it is.
void send_disconnect(ssh_session session) {
  ssh_set_fd_towrite(session);
  ssh_disconnect(session);
}

}  // namespace

void log_exception(const char* where) {
  trace("[ssh] %s: %s\n", where, internal_error(std::current_exception()).c_str());
}

Connection::Core::Core(SessionPtr session, Fd wake, std::unique_ptr<ConnectionEvents> events)
    : session_(std::move(session)), events_(std::move(events)), wake_(std::move(wake)) {
  // Resumes come from other threads, at any time: they reach the core through
  // a mailbox that is shut when the loop ends, never by keeping the core alive.
  mailbox_ = std::make_shared<Mailbox>();
  mailbox_->core = this;
  events_->attach([mailbox = mailbox_](uint32_t channel) {
    std::lock_guard hold(mailbox->lock);
    if (mailbox->core) mailbox->core->post([channel](Protocol& p) { p.resume(channel); });
  });
  ssh_set_counters(session_.get(), &socket_counter_, &raw_counter_);
  ssh_set_blocking(session_.get(), 0);
  const int fd = ssh_get_fd(session_.get());
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimit, sizeof kUnsentLimit);
  server_key_ = server_key_text();  // the one accepted while connecting
}

Connection::Core::~Core() = default;

namespace {
// The core whose session lock this thread holds, if any: a job posted from
// inside (a completion, a callback) is queued, never run there and then.
thread_local Connection::Core* t_inside = nullptr;

struct Inside {
  explicit Inside(Connection::Core* core) : previous(t_inside) { t_inside = core; }
  ~Inside() { t_inside = previous; }
  Connection::Core* previous;
};
}  // namespace

// A job is run at once on the posting thread when the session is free (the
// protocol thread is waiting for the network): a keystroke then goes out
// without waking another thread first. Otherwise it is queued.
void Connection::Core::post(std::function<void(Protocol&)> job) {
  if (t_inside != this) {
    std::unique_lock session(session_lock_, std::try_to_lock);
    bool ended = true;
    if (session.owns_lock()) {
      std::lock_guard hold(queue_lock_);
      ended = ended_;
    }
    if (!ended) {
      Inside inside(this);
      run_jobs();  // those posted before it go first
      try {
        job(*this);
      } catch (...) {
        log_exception("job");
      }
      const bool more = work(false);
      // The protocol thread waits for input already; it must look again only
      // when there is more to send or to flush, or the connection is to end.
      const bool flushed = ssh_blocking_flush(session_.get(), 0) == SSH_OK;
      const bool look_again = more || !flushed || closing_ || stop_;
      session.unlock();
      if (look_again) wake();
      return;
    }
  }
  {
    std::lock_guard hold(queue_lock_);
    if (!ended_) {
      jobs_.push_back(std::move(job));
      job = nullptr;
    }
  }
  if (job) {
    Ended ended(end_reason());
    job(ended);
    return;
  }
  wake();
}

void Connection::Core::stop() {
  stop_ = true;
  wake();
}

bool Connection::Core::connected() {
  ssh_session s = session_.get();
  return ssh_is_connected(s) && !(ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR));
}

void Connection::Core::wake() {
  uint64_t one = 1;
  // Fails only when the counter is full: the loop is woken all the same.
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

int Connection::Core::on_wake(socket_t fd, int, void*) {
  uint64_t count;
  [[maybe_unused]] auto n = read(fd, &count, sizeof count);
  return 0;
}

std::string Connection::Core::end_reason() {
  std::lock_guard hold(queue_lock_);
  return end_reason_;
}

Connection::Core::Slot* Connection::Core::find(uint32_t number) {
  auto it = slots_.find(number);
  return it == slots_.end() ? nullptr : it->second.get();
}

void Connection::Core::disconnect(const char* description) {
  if (closing_) return;
  ssh_session_set_disconnect_message(session_.get(), description);
  // libssh frees every channel on disconnect: let go of ours first.
  free_slots("the connection was closed");
  forwards_.end("the connection was closed");
  closing_ = true;
  closing_deadline_ = Clock::now() + kFlushTime;
}

// ---- the loop ----

void Connection::Core::free_slot(Slot& slot) {
  if (slot.exec) slot.exec->finish();
  ssh_remove_channel_callbacks(slot.channel, &slot.callbacks);
  ssh_channel_free(slot.channel);
}

void Connection::Core::free_slots(const std::string& why) {
  auto slots = std::move(slots_);
  slots_.clear();
  for (auto& [number, slot] : slots) {
    fail_writes(*slot, why);
    free_slot(*slot);
  }
}

void Connection::Core::advance() {
  auto pending = std::move(steps_);
  steps_.clear();
  for (auto& step : pending) {
    bool finished = true;
    try {
      finished = step.advance();
    } catch (...) {
      log_exception("channel operation");
    }
    if (!finished) steps_.push_back(std::move(step));
  }
}

// Channels are freed here, outside libssh's callbacks. A finished one-shot
// command's channel is closed from our side as well.
void Connection::Core::reap() {
  const auto now = Clock::now();
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& slot = *it->second;
    if (slot.exec && !slot.exec->finished && slot.exec->deadline && now >= *slot.exec->deadline) {
      // The caller stopped waiting: the command's process group is hung up
      // (sshd passes the signal on), then its channel closes like any other.
      if (slot.open && !slot.close_sent && !slot.remote_closed)
        ssh_channel_request_send_signal(slot.channel, "HUP");
      slot.exec->fail(slot.exec->late);
    }
    // A channel still opening is closed once it is open.
    if (slot.exec && slot.exec->finished && slot.open && !slot.close_sent && !slot.remote_closed) {
      slot.close_sent = true;
      ssh_channel_close(slot.channel);
    }
    if (slot.remote_closed) {
      fail_writes(slot, "the server closed the shell's channel");
      free_slot(slot);
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

// Sends what is queued round robin, a slice of each channel a round (pump).
// A round hands libssh data only once libssh has handed everything it holds
// to the kernel, and at most what the kernel takes without making a send
// wait (its unsent bytes stay under kUnsentLimit): libssh writes its whole
// buffer in one send on a blocking socket, so more would stop this thread
// until the server reads. A key then waits behind at most a slice of each
// other channel. With `every_round` false (a job run on the thread that
// posted it) one round only, so that a paste is sent by the protocol thread,
// not by the caller. True when more could be sent now.
bool Connection::Core::work(bool every_round) {
  advance();
  bool more = false;
  size_t budget = 0;
  std::vector<uint32_t> numbers;
  for (bool first = true;; first = false) {
    // Calls posted meanwhile (a key beside a paste) join the next round:
    // while the kernel keeps taking a paste, these rounds go on.
    if (!first) run_jobs();
    budget = holds_output() ? 0 : kernel_room();
    numbers.clear();
    for (auto& [number, slot] : slots_)
      if (!slot->out.empty() || slot->close_requested) numbers.push_back(number);
    // Each channel leads a round in turn: when the kernel has little room,
    // the first takes it, and a paste must not take it every time.
    if (numbers.size() > 1)
      std::rotate(numbers.begin(), numbers.begin() + (turn_++ % numbers.size()), numbers.end());
    more = false;
    for (uint32_t number : numbers)
      if (Slot* slot = find(number)) more = pump(*slot, budget) || more;
    if (!more || !every_round || budget == 0) break;
  }
  // Data waits for the kernel while libssh holds nothing: no POLLOUT of
  // libssh's will say when, so the loop looks again shortly.
  waiting_for_room_ = more && budget == 0 && !holds_output();
  reap();
  forwards_.work();
  return more;
}

size_t Connection::Core::kernel_room() {
  int unsent = 0;
  if (ioctl(ssh_get_fd(session_.get()), SIOCOUTQNSD, &unsent) != 0) return kUnsentMargin;
  const long room = long{kUnsentLimit} - kUnsentMargin - unsent;
  return room > 0 ? static_cast<size_t>(room) : 0;
}

void Connection::Core::run_jobs() {
  for (;;) {
    std::function<void(Protocol&)> job;
    {
      std::lock_guard hold(queue_lock_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job(*this);
    } catch (...) {
      log_exception("job");
    }
    reap();
  }
}

// False when the server has stopped answering. Never waits: a probe goes out
// and the next rounds look for its answer.
bool Connection::Core::keep_alive() {
  auto now = Clock::now();
  if (socket_counter_.in_bytes != last_in_bytes_) {
    last_in_bytes_ = socket_counter_.in_bytes;
    last_in_ = now;
    probing_ = false;
    return true;
  }
  if (probing_) return now - probe_sent_ < kProbeTimeout;
  if (now - last_in_ < kKeepAliveIdle) return true;
  if (forwards_.requesting()) return true;  // one global request at a time
  // libssh sends a global request only once the previous one's answer has been
  // looked at: the first call looks, the second sends.
  ssh_send_keepalive(session_.get());
  ssh_send_keepalive(session_.get());
  forwards_.probe_sent();
  probing_ = true;
  probe_sent_ = now;
  return true;
}

// A later key exchange may bring another host key: it must pass the check
// too. Looked at once a second; the key cannot change unseen in between, as
// only the server that holds the session keys can start a key exchange.
std::string Connection::Core::server_key_text() {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session_.get(), &raw) != SSH_OK) return {};
  KeyPtr key(raw);
  char* encoded = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &encoded) != SSH_OK) return {};
  return SshText(encoded).get();
}

bool Connection::Core::same_server_key(std::string& why) {
  auto now = Clock::now();
  if (now - last_key_check_ < std::chrono::seconds(1)) return true;
  last_key_check_ = now;
  std::string text = server_key_text();
  if (text.empty() || text == server_key_) return true;
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session_.get(), &raw) != SSH_OK) return true;
  KeyPtr key(raw);
  auto checked = events_->check_server_key(key.get());
  if (!checked) {
    why = "host key refused at a later key exchange: " + checked.error();
    return false;
  }
  server_key_ = text;
  return true;
}

void Connection::Core::run() {
  ssh_session s = session_.get();
  // The connect has been answered: a job may be on the session already.
  std::unique_lock session(session_lock_);
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, s);
  ssh_event_add_fd(event, wake_.get(), POLLIN, on_wake, this);
  std::optional<Inside> inside(this);
  std::string reason;
  for (;;) {
    run_jobs();
    work(true);
    if (!connected()) break;
    if (closing_) {
      if (ssh_blocking_flush(s, 0) == SSH_OK || Clock::now() >= closing_deadline_) break;
    } else if (stop_) {
      break;
    }
    // Waits without the session lock, so that jobs may run meanwhile on the
    // threads that post them; they wake this one when done.
    // Writable matters only while libssh holds bytes (it asks for POLLOUT
    // after every send, which would wake this thread for nothing).
    pollfd fds[3] = {
        {ssh_get_fd(s), static_cast<short>(POLLIN | (holds_output() ? POLLOUT : 0)), 0},
        {wake_.get(), POLLIN, 0},
        {forwards_.fd(), POLLIN, 0}};
    const int wait_ms = closing_ ? kClosingPollMs : waiting_for_room_ ? kRoomPollMs : kPollMs;
    inside.reset();
    session.unlock();
    ::poll(fds, 3, wait_ms);
    session.lock();
    inside.emplace(this);
    {
      TraceBatch batch;  // what arrived goes to the page first
      ssh_event_dopoll(event, 0);
      work(true);
    }
    if (!connected()) break;
    if (!same_server_key(reason)) break;
    if (!keep_alive()) {
      reason = "Server did not answer the keep-alive";
      break;
    }
  }
  if (reason.empty()) reason = closing_ ? "the connection was closed" : ssh_get_error(s);
  if (reason.empty()) reason = "Socket error: disconnected";
  try {
    // Operations still waiting for the server fail; output collected so far
    // is what one-shot commands return.
    auto steps = std::move(steps_);
    steps_.clear();
    for (auto& step : steps) step.abandon(reason);
    free_slots(reason);  // before any disconnect, which frees libssh's channels
    forwards_.end(reason);
  } catch (...) {
    log_exception("connection end");
  }
  if (connected()) {
    // The message only when the kernel takes it at once: libssh sends what it
    // holds in one send on a blocking socket, which a server that has stopped
    // reading would never let return.
    if ((closing_ || stop_) && !holds_output() && kernel_room() > 0)
      send_disconnect(s);
    else
      ssh_silent_disconnect(s);
  }
  std::deque<std::function<void(Protocol&)>> left;
  {
    std::lock_guard hold(queue_lock_);
    ended_ = true;
    end_reason_ = reason;
    left.swap(jobs_);
  }
  {
    std::lock_guard hold(mailbox_->lock);
    mailbox_->core = nullptr;
  }
  ssh_event_remove_fd(event, wake_.get());
  ssh_event_remove_session(event, s);
  ssh_event_free(event);
  try {
    events_->disconnected();
  } catch (...) {
    log_exception("disconnected");
  }
  inside.reset();
  session.unlock();
  Ended ended(reason);
  for (auto& job : left) {
    try {
      job(ended);
    } catch (...) {
      log_exception("job");
    }
  }
}

std::shared_ptr<Connection> Connection::create(SessionPtr session, Fd wake,
                                               std::unique_ptr<ConnectionEvents> events) {
  std::shared_ptr<Connection> connection(new Connection());
  connection->core_ =
      std::make_shared<Core>(std::move(session), std::move(wake), std::move(events));
  return connection;
}

std::function<void()> Connection::serve() const {
  return [core = core_] { core->run(); };
}

Connection::~Connection() { core_->stop(); }

void Connection::post(std::function<void(Protocol&)> job) { core_->post(std::move(job)); }

}  // namespace plovrin::ssh
