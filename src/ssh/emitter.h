#pragma once
// Emits one connection's events on a thread of its own, in the order they were
// queued, so that the protocol thread goes on reading while events are
// serialised and delivered. Output of one shell queued back to back goes out
// as one event.
//
// Each shell's output has a bound on both legs: what waits here (about
// ShellOutput::kQueueLimit) and what the host's stream holds. Past either, the
// protocol thread is told to stop taking that shell's output (its channel
// window stays closed), and it is woken once both have room again.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/events.h"
#include "framework/host.h"

namespace plovrin::ssh {

class ShellOutput : public std::enable_shared_from_this<ShellOutput> {
 public:
  // With the hosts' total bound, what an answer can wait behind: each stream
  // adds at most this and one event past the total.
  static constexpr size_t kQueueLimit = size_t{256} << 10;

  // `wake` asks the protocol thread to offer the held-back output again; it
  // must not block (it posts a job).
  ShellOutput(std::string shell_id, std::function<void()> wake)
      : shell_id_(std::move(shell_id)), wake_(std::move(wake)) {}
  // Opens the host's stream; its resume reaches this object weakly.
  void open(Host& host);

  const std::string& shell_id() const { return shell_id_; }
  // On the protocol thread, before taking a chunk: false when the shell's
  // output is to wait (then `wake` follows once there is room).
  bool admit();

 private:
  friend class Emitter;
  void queued(size_t bytes);
  uint64_t resumes();
  // After an event went to the stream: `counted` when it had been queued,
  // `under` what the stream said, `resumes_before` the count before the emit.
  void delivered(size_t bytes, bool counted, bool under, uint64_t resumes_before);
  void resumed();  // the stream has drained
  void wake_if_ready(std::unique_lock<std::mutex>& hold);

  const std::string shell_id_;
  std::function<void()> wake_;
  std::unique_ptr<OutputStream> stream_;  // null when the host has none: no bound there
  std::mutex lock_;
  size_t queued_ = 0;     // bytes waiting in the emitter
  bool full_ = false;     // the stream is over its bound
  bool waiting_ = false;  // the protocol thread holds output back
  uint64_t resumes_ = 0;
};

class Emitter {
 public:
  explicit Emitter(Host& host);
  ~Emitter() { close(); }
  // Delivers what is queued and ends the thread; nothing may be queued after.
  void close();

  // `trace`: write the emit trace line for this event.
  void output(const std::shared_ptr<ShellOutput>& shell, SshShellOutputEvent event, bool trace);
  void status(SshStatusEvent event);

 private:
  struct Item {
    std::shared_ptr<ShellOutput> shell;
    std::optional<SshShellOutputEvent> output;
    std::optional<SshStatusEvent> status;
    bool trace = false;
    bool counted = false;  // counted in its shell's queue
  };
  void run();
  void deliver(Item& item);  // takes the output text

  Host& host_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Item> queue_;
  bool stop_ = false;
  bool busy_ = false;  // the thread is delivering an item
  // Output and status come from one producer, the connection's protocol thread.
  std::thread thread_;
};

}  // namespace plovrin::ssh
