#pragma once
// Inside a connection: the protocol thread's state. Everything here but the
// job queue and the mailbox is touched only with the session lock held: by
// the protocol thread, which lets go of it while it waits for the network, or
// by a thread that posts a job while the session is free.
#include <libssh/callbacks.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "ssh/connection.h"
#include "ssh/forward.h"

namespace plovrin::ssh {

using Clock = std::chrono::steady_clock;

// Writes the exception being handled to standard error.
void log_exception(const char* where);

class Connection::Core final : public Protocol {
 public:
  Core(SessionPtr session, Fd wake, std::unique_ptr<ConnectionEvents> events);
  ~Core() override;

  void run();
  void post(std::function<void(Protocol&)> job);
  void stop();

  // Protocol
  bool alive() override { return connected(); }
  std::string error() override { return ssh_get_error(session_.get()); }
  void open_channel(std::shared_ptr<ExecOutput> exec, Then<uint32_t> opened) override;
  void request(uint32_t channel, std::function<int(ssh_channel)> send, Then<void> replied) override;
  void write(uint32_t channel, std::string data, Done<void> done) override;
  void resize(uint32_t channel, uint32_t cols, uint32_t rows, Done<void> done) override;
  void close_channel(uint32_t channel) override;
  void resume(uint32_t channel) override;
  void disconnect(const char* description) override;
  Forwards* forwards() override { return &forwards_; }

 private:
  // One queued operation of a channel's sending side, in call order.
  struct Outgoing {
    enum Kind { data, resize } kind = data;
    std::string bytes;
    size_t sent = 0;
    uint32_t cols = 0, rows = 0;
    Done<void> done;
  };
  // Output the channel's consumer has not taken yet, in arrival order: what
  // libssh still holds in its stdout or stderr buffer (left there, so that the
  // channel's window stays closed) and one chunk read out of it and refused.
  struct Held {
    bool extended = false;
    size_t bytes = 0;
  };
  struct Slot {
    Core* core = nullptr;
    uint32_t number = 0;
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    std::shared_ptr<ExecOutput> exec;
    bool open = false, eof = false, remote_closed = false, close_sent = false;
    bool close_requested = false;  // by close_channel, once the writes are out
    bool close_held = false;       // the server closed it while output was held
    std::deque<Outgoing> out;
    size_t queued_bytes = 0;  // of `out`, not yet sent
    std::deque<Held> held;
    std::array<size_t, 2> buffered{0, 0};  // what libssh holds, per stream
    std::string stash;                     // read out of libssh, not yet taken
    bool stash_extended = false;
    bool holding() const { return !held.empty() || !stash.empty(); }
  };
  // An operation waiting for the server. `advance` is true once it has
  // completed; `abandon` completes it with an error when the connection ends.
  struct Step {
    std::function<bool()> advance;
    std::function<void(const std::string&)> abandon;
  };

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user);
  static void on_eof(ssh_session, ssh_channel, void* user);
  static void on_close(ssh_session, ssh_channel, void* user);

  bool connected();
  void wake();
  static int on_wake(socket_t fd, int, void*);
  std::string end_reason();
  bool offer(Slot& slot, std::string_view bytes, bool extended);
  void hold(Slot& slot, size_t total, bool extended);
  void drain(Slot& slot);
  void closed_by_server(Slot& slot);
  // One round of a channel's queue; its data takes from `round`, what the
  // round may still hand libssh.
  bool pump(Slot& slot, size_t& round);
  size_t kernel_room();  // what the kernel takes now without making a send wait
  void fail_writes(Slot& slot, const std::string& why);
  Slot* find(uint32_t number);
  void run_jobs();
  bool work(bool every_round);  // advances operations, sends what the windows allow, frees channels
  void advance();
  void reap();
  bool keep_alive();
  bool same_server_key(std::string& why);
  std::string server_key_text();
  void free_slot(Slot& slot);
  void free_slots(const std::string& why);

  struct Mailbox {
    std::mutex lock;
    Core* core = nullptr;  // null once the loop has ended
  };

  SessionPtr session_;
  Forwards forwards_{session_.get()};  // with the session lock
  std::unique_ptr<ConnectionEvents> events_;
  std::shared_ptr<Mailbox> mailbox_;
  ssh_counter_struct socket_counter_{}, raw_counter_{};
  Fd wake_;
  std::atomic<bool> stop_{false};

  std::mutex session_lock_;  // the libssh session and everything below but the queue
  std::mutex queue_lock_;
  std::deque<std::function<void(Protocol&)>> jobs_;
  bool ended_ = false;
  std::string end_reason_;

  // With the session lock.
  std::map<uint32_t, std::unique_ptr<Slot>> slots_;
  std::vector<Step> steps_;
  uint32_t next_channel_ = 0;
  bool closing_ = false;  // disconnect asked: flushing, then the message
  Clock::time_point closing_deadline_{};
  uint64_t last_in_bytes_ = 0;
  Clock::time_point last_in_ = Clock::now();
  bool probing_ = false;  // a keep-alive is out, unanswered
  Clock::time_point probe_sent_{};
  bool holds_output();             // libssh has bytes the kernel has not taken yet
  bool waiting_for_room_ = false;  // data waits for the kernel, libssh holds nothing
  size_t turn_ = 0;                // which channel leads the next round
  std::string server_key_;         // the host key accepted last
  Clock::time_point last_key_check_{};
};

}  // namespace plovrin::ssh
