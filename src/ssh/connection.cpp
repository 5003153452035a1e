#include "ssh/connection.h"

#include <libssh/server.h>  // ssh_send_keepalive, which clients may send too
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "ssh/connection_core.h"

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
// One write call sends at most this much, so that other channels get their turn.
constexpr size_t kWriteChunk = size_t{256} << 10;
// Held-back output is taken out of libssh in pieces of this size.
constexpr size_t kReadChunk = size_t{64} << 10;
// Input waiting for a shell that does not read it: beyond this a write fails.
constexpr size_t kMaxQueuedInput = size_t{16} << 20;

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

std::string sent_of(const std::string& why, size_t sent, size_t total) {
  return why + "; " + std::to_string(sent) + " of " + std::to_string(total) + " bytes were sent";
}

void log_exception(const char* where) {
  fprintf(stderr, "[ssh] %s: %s\n", where, internal_error(std::current_exception()).c_str());
}

}  // namespace

std::string internal_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("Internal error: ") + e.what();
  } catch (...) {
    return "Internal error: unknown exception";
  }
}

Connection::Core::Core(SessionPtr session, std::unique_ptr<ConnectionEvents> events)
    : session_(std::move(session)), events_(std::move(events)) {
  mailbox_ = std::make_shared<Mailbox>();
  mailbox_->core = this;
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ssh_set_counters(session_.get(), &socket_counter_, &raw_counter_);
  ssh_set_blocking(session_.get(), 0);
  server_key_ = server_key_text();  // the one accepted while connecting
}

Connection::Core::~Core() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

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
      work();
      session.unlock();
      wake();  // the protocol thread looks again at what to wait for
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
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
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

// ---- incoming ----

bool Connection::Core::offer(Slot& slot, std::string_view bytes, bool extended) {
  if (slot.exec) {
    slot.exec->bytes.append(bytes);
    events_->data(slot.number, bytes, extended);  // traced, dropped
    return true;
  }
  return events_->data(slot.number, bytes, extended);
}

// libssh passes everything its buffer for the stream holds; `total` less what
// was held already is what has just arrived.
void Connection::Core::hold(Slot& slot, size_t total, bool extended) {
  size_t fresh = total - slot.buffered[extended];
  slot.buffered[extended] = total;
  if (fresh == 0) return;
  if (!slot.held.empty() && slot.held.back().extended == extended)
    slot.held.back().bytes += fresh;
  else
    slot.held.push_back(Held{extended, fresh});
}

int Connection::Core::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                              void* user) {
  auto* slot = static_cast<Slot*>(user);
  const bool extended = is_stderr != 0;
  try {
    // Taking it would pass output held before it.
    if (slot->holding()) {
      slot->core->hold(*slot, len, extended);
      return 0;
    }
    if (slot->core->offer(*slot, std::string_view(static_cast<const char*>(data), len), extended))
      return static_cast<int>(len);
    slot->core->hold(*slot, len, extended);
    return 0;
  } catch (...) {
    log_exception("channel data");
    return static_cast<int>(len);
  }
}

// Offers held-back output in arrival order until it is taken or refused again.
// Reading it out of libssh reopens the channel's window.
void Connection::Core::drain(Slot& slot) {
  std::string chunk;
  for (;;) {
    if (!slot.stash.empty()) {
      if (!offer(slot, slot.stash, slot.stash_extended)) return;
      slot.stash.clear();
      continue;
    }
    if (slot.held.empty()) break;
    Held& next = slot.held.front();
    const bool extended = next.extended;
    const size_t want = std::min(next.bytes, kReadChunk);
    chunk.resize(want);
    int got = ssh_channel_read_nonblocking(slot.channel, chunk.data(), static_cast<uint32_t>(want),
                                           extended);
    if (got <= 0) {  // libssh has let go of it: nothing left to offer
      slot.held.clear();
      slot.buffered = {0, 0};
      break;
    }
    auto n = static_cast<size_t>(got);
    next.bytes -= n;
    slot.buffered[extended] -= n;
    if (next.bytes == 0) slot.held.pop_front();
    slot.stash.assign(chunk.data(), n);
    slot.stash_extended = extended;
  }
  if (slot.close_held) {
    slot.close_held = false;
    closed_by_server(slot);
  }
}

void Connection::Core::on_eof(ssh_session, ssh_channel, void* user) {
  auto* slot = static_cast<Slot*>(user);
  slot->eof = true;
  try {
    if (slot->exec) slot->exec->finish();
  } catch (...) {
    log_exception("channel end of file");
  }
}

void Connection::Core::on_close(ssh_session, ssh_channel, void* user) {
  auto* slot = static_cast<Slot*>(user);
  try {
    // Its output first: the close is reported once all of it was taken.
    if (slot->holding())
      slot->close_held = true;
    else
      slot->core->closed_by_server(*slot);
  } catch (...) {
    log_exception("channel close");
  }
}

void Connection::Core::closed_by_server(Slot& slot) {
  slot.remote_closed = true;
  if (slot.exec) slot.exec->finish();
  events_->channel_close(slot.number);
}

void Connection::Core::resume(uint32_t number) {
  if (Slot* slot = find(number)) drain(*slot);
}

// ---- outgoing ----

void Connection::Core::open_channel(std::shared_ptr<ExecOutput> exec, Then<uint32_t> opened) {
  ssh_session s = session_.get();
  if (!connected() || closing_)
    return opened(*this, fail(connected() ? "the connection was closed" : error()));
  ssh_channel channel = ssh_channel_new(s);
  if (!channel) return opened(*this, fail(error()));
  auto slot = std::make_unique<Slot>();
  slot->core = this;
  slot->number = next_channel_++;
  slot->channel = channel;
  slot->exec = std::move(exec);
  slot->callbacks.userdata = slot.get();
  slot->callbacks.channel_data_function = on_data;
  slot->callbacks.channel_eof_function = on_eof;
  slot->callbacks.channel_close_function = on_close;
  ssh_callbacks_init(&slot->callbacks);
  ssh_set_channel_callbacks(channel, &slot->callbacks);
  const uint32_t number = slot->number;
  slots_.emplace(number, std::move(slot));
  steps_.push_back(Step{[this, number, opened] {
                          Slot* slot = find(number);
                          if (!slot) {
                            opened(*this, fail(error()));
                            return true;
                          }
                          int rc = ssh_channel_open_session(slot->channel);
                          if (rc == SSH_AGAIN) return false;
                          if (rc != SSH_OK) {
                            std::string why = error();
                            slot->exec = nullptr;  // it fails through `opened`
                            free_slot(*slot);
                            slots_.erase(number);
                            opened(*this, fail(why));
                            return true;
                          }
                          slot->open = true;
                          opened(*this, number);
                          return true;
                        },
                        [this, opened](const std::string& why) { opened(*this, fail(why)); }});
  advance();
}

void Connection::Core::request(uint32_t number, std::function<int(ssh_channel)> send,
                               Then<void> replied) {
  steps_.push_back(Step{[this, number, send, replied] {
                          Slot* slot = find(number);
                          if (!slot || slot->remote_closed || slot->close_held ||
                              slot->close_sent) {
                            replied(*this, fail("the server closed the channel"));
                            return true;
                          }
                          int rc = send(slot->channel);
                          if (rc == SSH_AGAIN) return false;
                          if (rc != SSH_OK)
                            replied(*this, fail(error()));
                          else
                            replied(*this, {});
                          return true;
                        },
                        [this, replied](const std::string& why) { replied(*this, fail(why)); }});
  advance();
}

void Connection::Core::write(uint32_t number, std::string data, Done<void> done) {
  Slot* slot = find(number);
  if (!slot || slot->remote_closed || slot->close_held || slot->close_requested)
    return done(fail(sent_of("the shell's channel is closed", 0, data.size())));
  if (slot->queued_bytes + data.size() > kMaxQueuedInput)
    return done(fail(sent_of("the shell is not reading its input (" +
                                 std::to_string(slot->queued_bytes) + " bytes are waiting)",
                             0, data.size())));
  slot->queued_bytes += data.size();
  Outgoing item;
  item.bytes = std::move(data);
  item.done = std::move(done);
  slot->out.push_back(std::move(item));
  pump(*slot);
}

void Connection::Core::resize(uint32_t number, uint32_t cols, uint32_t rows, Done<void> done) {
  Slot* slot = find(number);
  if (!slot || slot->remote_closed || slot->close_held || slot->close_requested)
    return done(fail("the shell's channel is closed"));
  Outgoing item;
  item.kind = Outgoing::resize;
  item.cols = cols;
  item.rows = rows;
  item.done = std::move(done);
  slot->out.push_back(std::move(item));
  pump(*slot);
}

void Connection::Core::close_channel(uint32_t number) {
  Slot* slot = find(number);
  if (!slot || slot->close_requested) return;
  slot->close_requested = true;
  pump(*slot);
}

// Sends what the channel's window allows, in call order; a close asked for
// goes out after the last write.
void Connection::Core::pump(Slot& slot) {
  while (!slot.out.empty() && slot.open && !slot.remote_closed && !slot.close_sent) {
    Outgoing& item = slot.out.front();
    if (item.kind == Outgoing::resize) {
      int rc = ssh_channel_change_pty_size(slot.channel, static_cast<int>(item.cols),
                                           static_cast<int>(item.rows));
      auto done = std::move(item.done);
      slot.out.pop_front();
      done(rc == SSH_OK ? Result<void>() : fail(error()));
      continue;
    }
    std::string failure;
    while (item.sent < item.bytes.size()) {
      uint32_t room = ssh_channel_window_size(slot.channel);
      if (room == 0) return;  // the server's window adjust brings us back
      size_t n = std::min({static_cast<size_t>(room), item.bytes.size() - item.sent, kWriteChunk});
      int rc =
          ssh_channel_write(slot.channel, item.bytes.data() + item.sent, static_cast<uint32_t>(n));
      if (rc == SSH_ERROR) {
        failure = connected() ? error() : "the connection has ended (" + error() + ")";
        if (failure.empty()) failure = "the channel refused the data";
        break;
      }
      if (rc <= 0) return;
      item.sent += static_cast<size_t>(rc);
      slot.queued_bytes -= static_cast<size_t>(rc);
    }
    auto done = std::move(item.done);
    size_t sent = item.sent, total = item.bytes.size();
    slot.queued_bytes -= total - sent;
    slot.out.pop_front();
    done(failure.empty() ? Result<void>() : fail(sent_of(failure, sent, total)));
  }
  if (slot.out.empty() && slot.close_requested && !slot.close_sent && !slot.remote_closed) {
    // Output still held back is dropped with the channel.
    drain(slot);
    slot.close_sent = true;
    ssh_channel_close(slot.channel);
  }
}

void Connection::Core::fail_writes(Slot& slot, const std::string& why) {
  auto out = std::move(slot.out);
  slot.out.clear();
  slot.queued_bytes = 0;
  for (auto& item : out) {
    if (item.kind == Outgoing::resize)
      item.done(fail(why));
    else
      item.done(fail(sent_of(why, item.sent, item.bytes.size())));
  }
}

void Connection::Core::disconnect(const char* description) {
  if (closing_) return;
  ssh_session_set_disconnect_message(session_.get(), description);
  // libssh frees every channel on disconnect: let go of ours first.
  free_slots("the connection was closed");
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
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& slot = *it->second;
    if (slot.exec && slot.exec->finished && !slot.close_sent && !slot.remote_closed) {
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

void Connection::Core::work() {
  advance();
  std::vector<uint32_t> numbers;
  for (auto& [number, slot] : slots_)
    if (!slot->out.empty() || slot->close_requested) numbers.push_back(number);
  for (uint32_t number : numbers)
    if (Slot* slot = find(number)) pump(*slot);
  reap();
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
  // libssh sends a global request only once the previous one's answer has been
  // looked at: the first call looks, the second sends.
  ssh_send_keepalive(session_.get());
  ssh_send_keepalive(session_.get());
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
  // Resumes come from other threads, at any time: they reach the core through
  // a mailbox that is shut when the loop ends, never by keeping the core alive.
  auto mailbox = mailbox_;
  events_->attach([mailbox](uint32_t channel) {
    std::lock_guard hold(mailbox->lock);
    if (mailbox->core) mailbox->core->post([channel](Protocol& p) { p.resume(channel); });
  });
  ssh_session s = session_.get();
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, s);
  ssh_event_add_fd(event, wake_fd_, POLLIN, on_wake, this);
  std::unique_lock session(session_lock_);
  std::optional<Inside> inside(this);
  std::string reason;
  for (;;) {
    run_jobs();
    work();
    if (!connected()) break;
    if (closing_) {
      if (ssh_blocking_flush(s, 0) == SSH_OK || Clock::now() >= closing_deadline_) break;
    } else if (stop_) {
      break;
    }
    // Waits without the session lock, so that jobs may run meanwhile on the
    // threads that post them; they wake this one when done.
    const int flags = ssh_get_poll_flags(s);
    pollfd fds[2] = {{ssh_get_fd(s),
                      static_cast<short>(POLLIN | ((flags & SSH_WRITE_PENDING) ? POLLOUT : 0)), 0},
                     {wake_fd_, POLLIN, 0}};
    inside.reset();
    session.unlock();
    ::poll(fds, 2, closing_ ? kClosingPollMs : kPollMs);
    session.lock();
    inside.emplace(this);
    ssh_event_dopoll(event, 0);
    work();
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
  } catch (...) {
    log_exception("connection end");
  }
  if (connected()) {
    if (closing_ || stop_)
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
  ssh_event_remove_fd(event, wake_fd_);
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

std::shared_ptr<Connection> Connection::create(SessionPtr session,
                                               std::unique_ptr<ConnectionEvents> events) {
  std::shared_ptr<Connection> connection(new Connection());
  connection->core_ = std::make_shared<Core>(std::move(session), std::move(events));
  return connection;
}

std::function<void()> Connection::serve() const {
  return [core = core_] { core->run(); };
}

Connection::~Connection() { core_->stop(); }

void Connection::post(std::function<void(Protocol&)> job) { core_->post(std::move(job)); }

}  // namespace plovrin::ssh
