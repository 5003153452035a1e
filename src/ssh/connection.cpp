#include "ssh/connection.h"

#include "framework/json.h"

#include <libssh/callbacks.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients may send too
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace plovrin::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// A connection that has received nothing for this long is asked for a reply;
// one that does not answer within the session's time-out has gone.
constexpr auto kKeepAliveIdle = std::chrono::seconds(10);
constexpr int kPollMs = 1000;
constexpr int kFlushMs = 2000;

const char* error_kind(int code) {
  switch (code) {
    case SSH_NO_ERROR:
      return "NoError";
    case SSH_REQUEST_DENIED:
      return "RequestDenied";
    case SSH_FATAL:
      return "Fatal";
    case SSH_EINTR:
      return "Interrupted";
    default:
      return "Unknown";
  }
}

// Once the connection has ended: every operation fails with the reason.
class Ended final : public Protocol {
 public:
  explicit Ended(std::string reason) : reason_(std::move(reason)) {}
  bool alive() override { return false; }
  std::string error() override { return reason_; }
  ssh_session session() override { return nullptr; }
  Result<uint32_t> open_channel(std::shared_ptr<ExecOutput>) override { return fail(reason_); }
  ssh_channel channel(uint32_t) override { return nullptr; }
  void close_channel(uint32_t) override {}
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

std::string describe_error(ssh_session session) {
  if (!session) return "SshError { kind: Disconnected }";
  Json message = std::string(ssh_get_error(session));
  return std::string("SshError { kind: ") + error_kind(ssh_get_error_code(session)) +
         ", message: " + message.dump() + " }";
}

class Connection::Core final : public Protocol {
 public:
  Core(SessionPtr session, std::unique_ptr<ConnectionEvents> events)
      : session_(std::move(session)), events_(std::move(events)) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ssh_set_counters(session_.get(), &socket_counter_, &raw_counter_);
    server_key_ = server_key_text();  // the one accepted while connecting
  }
  ~Core() override {
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  void run();

  void post(std::function<void(Protocol&)> job) {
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

  void stop() {
    stop_ = true;
    wake();
  }

  // Protocol
  bool alive() override { return connected(); }
  std::string error() override { return ssh_get_error(session_.get()); }
  ssh_session session() override { return session_.get(); }
  Result<uint32_t> open_channel(std::shared_ptr<ExecOutput> exec) override;
  ssh_channel channel(uint32_t number) override {
    auto it = slots_.find(number);
    if (it == slots_.end() || it->second->remote_closed) return nullptr;
    return it->second->channel;
  }
  void close_channel(uint32_t number) override {
    auto it = slots_.find(number);
    if (it == slots_.end() || it->second->close_sent) return;
    it->second->close_sent = true;
    ssh_channel_close(it->second->channel);
  }
  void disconnect(const char* description) override {
    // libssh frees every channel on disconnect: let go of ours first.
    free_slots();
    if (!connected()) return;
    ssh_session_set_disconnect_message(session_.get(), description);
    // libssh closes the socket right after queueing the message: let what is
    // queued before it (the channels' closes) go out first.
    ssh_blocking_flush(session_.get(), kFlushMs);
    send_disconnect(session_.get());
  }

 private:
  struct Slot {
    Core* core = nullptr;
    uint32_t number = 0;
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    std::shared_ptr<ExecOutput> exec;
    bool eof = false, remote_closed = false, close_sent = false;
  };

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                     void* user) {
    auto* slot = static_cast<Slot*>(user);
    std::string_view bytes(static_cast<const char*>(data), len);
    slot->core->events_->data(slot->number, bytes, is_stderr != 0);
    if (slot->exec) slot->exec->bytes.append(bytes);
    return static_cast<int>(len);
  }
  static void on_eof(ssh_session, ssh_channel, void* user) {
    auto* slot = static_cast<Slot*>(user);
    slot->eof = true;
    if (slot->exec) slot->exec->finish();
  }
  static void on_close(ssh_session, ssh_channel, void* user) {
    auto* slot = static_cast<Slot*>(user);
    slot->remote_closed = true;
    if (slot->exec) slot->exec->finish();
    slot->core->events_->channel_close(slot->number);
  }

  bool connected() {
    ssh_session s = session_.get();
    return ssh_is_connected(s) && !(ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR));
  }
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }
  static int on_wake(socket_t fd, int, void*) {
    uint64_t count;
    [[maybe_unused]] auto n = read(fd, &count, sizeof count);
    return 0;
  }
  std::string end_reason() {
    std::lock_guard hold(queue_lock_);
    return end_reason_;
  }
  void run_jobs();
  void reap();
  bool keep_alive();
  bool same_server_key(std::string& why);
  std::string server_key_text();
  void free_slot(Slot& slot);
  void free_slots() {
    for (auto& [number, slot] : slots_) free_slot(*slot);
    slots_.clear();
  }

  SessionPtr session_;
  std::unique_ptr<ConnectionEvents> events_;
  ssh_counter_struct socket_counter_{}, raw_counter_{};
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};

  std::mutex queue_lock_;
  std::deque<std::function<void(Protocol&)>> jobs_;
  bool ended_ = false;
  std::string end_reason_;

  // Protocol thread only.
  std::map<uint32_t, std::unique_ptr<Slot>> slots_;
  uint32_t next_channel_ = 0;
  uint64_t last_in_bytes_ = 0;
  std::string server_key_;  // the host key accepted last
  Clock::time_point last_key_check_{};
  Clock::time_point last_in_ = Clock::now();
};

Result<uint32_t> Connection::Core::open_channel(std::shared_ptr<ExecOutput> exec) {
  ssh_session s = session_.get();
  if (!connected()) return fail(ssh_get_error(s));
  ssh_channel channel = ssh_channel_new(s);
  if (!channel) return fail(ssh_get_error(s));
  if (ssh_channel_open_session(channel) != SSH_OK) {
    std::string why = ssh_get_error(s);
    ssh_channel_free(channel);
    return fail(why);
  }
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
  uint32_t number = slot->number;
  slots_.emplace(number, std::move(slot));
  return number;
}

void Connection::Core::free_slot(Slot& slot) {
  if (slot.exec) slot.exec->finish();
  ssh_remove_channel_callbacks(slot.channel, &slot.callbacks);
  ssh_channel_free(slot.channel);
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
      free_slot(slot);
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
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
    job(*this);
    reap();
  }
}

// False when the server has stopped answering.
bool Connection::Core::keep_alive() {
  auto now = Clock::now();
  if (socket_counter_.in_bytes != last_in_bytes_) {
    last_in_bytes_ = socket_counter_.in_bytes;
    last_in_ = now;
    return true;
  }
  if (now - last_in_ < kKeepAliveIdle) return true;
  // Waits up to the session's time-out for the reply (a refusal is a reply).
  ssh_send_keepalive(session_.get());
  if (socket_counter_.in_bytes == last_in_bytes_) return false;
  last_in_bytes_ = socket_counter_.in_bytes;
  last_in_ = Clock::now();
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
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, s);
  ssh_event_add_fd(event, wake_fd_, POLLIN, on_wake, this);
  std::string reason;
  while (!stop_) {
    run_jobs();
    if (!connected()) break;
    ssh_event_dopoll(event, kPollMs);
    reap();
    if (!connected()) break;
    if (!same_server_key(reason)) break;
    if (!keep_alive()) {
      reason = "Server did not answer the keep-alive";
      break;
    }
  }
  if (reason.empty()) reason = ssh_get_error(s);
  if (reason.empty()) reason = "Socket error: disconnected";
  free_slots();  // before any disconnect, which frees libssh's channels
  if (connected()) {
    if (stop_) {
      send_disconnect(s);
    } else {
      ssh_silent_disconnect(s);
    }
  }
  std::deque<std::function<void(Protocol&)>> left;
  {
    std::lock_guard hold(queue_lock_);
    ended_ = true;
    end_reason_ = reason;
    left.swap(jobs_);
  }
  ssh_event_remove_fd(event, wake_fd_);
  ssh_event_remove_session(event, s);
  ssh_event_free(event);
  events_->disconnected();
  Ended ended(reason);
  for (auto& job : left) job(ended);
}

std::shared_ptr<Connection> Connection::start(SessionPtr session,
                                              std::unique_ptr<ConnectionEvents> events) {
  std::shared_ptr<Connection> connection(new Connection());
  connection->core_ = std::make_shared<Core>(std::move(session), std::move(events));
  connection->thread_ = std::thread([core = connection->core_] { core->run(); });
  return connection;
}

Connection::~Connection() {
  core_->stop();
  // The last reference may go on the protocol thread itself (its callbacks
  // remove shells and sessions); the thread then ends on its own.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else if (thread_.joinable())
    thread_.join();
}

void Connection::post(std::function<void(Protocol&)> job) { core_->post(std::move(job)); }

}  // namespace plovrin::ssh
