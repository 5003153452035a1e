#pragma once
// Emits one connection's events on a thread of its own, in the order they were
// queued, so that the protocol thread goes on reading while events are
// serialised and delivered. Output of one shell queued back to back goes out
// as one event.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "framework/host.h"
#include "ssh/events.h"

namespace plovrin::ssh {

class Emitter {
 public:
  explicit Emitter(Host& host);
  ~Emitter();  // delivers what is queued, then stops

  // `trace`: write the emit trace line for this event.
  void output(const std::string& session_id, const std::string& shell_id, std::string text,
              bool trace);
  void status(SshStatusEvent event);

 private:
  struct Item {
    std::optional<SshShellOutputEvent> output;
    std::optional<SshStatusEvent> status;
    bool trace = false;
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
