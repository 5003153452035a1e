#pragma once
// The one door from the page to the commands: matches a call's name against the
// table, runs the local tmux commands at once on the calling (main) thread and
// every other command as a task on the worker pool, and answers each call once.
// A command that only hands its work over runs on the calling thread too when
// nothing of its target is queued: a hop to a worker would cost a keystroke
// more than the hand-over itself.
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "lib/command.h"

namespace plovrin {

class Dispatcher {
 public:
  Dispatcher(std::span<const Command> table, Context context, size_t workers);
  ~Dispatcher();

  // False when the name is not in the table (the caller answers "Command {} not
  // found"); otherwise `reply` is called exactly once, maybe on another thread.
  bool dispatch(Call call, Reply reply);

  // Waits for every started task (used at exit and by tests).
  void join();

  // Targets with calls queued or running (each holds one FIFO).
  size_t targets_in_use();

 private:
  using Strand = asio::strand<asio::thread_pool::executor_type>;
  // One FIFO per target while calls to it are queued or running; dropped when
  // the last of them has run, so the map holds only targets in use.
  struct Queue {
    Strand strand;
    size_t calls = 0;
    // A call runs on a dispatching thread: later ones wait here, in order, and
    // go to the strand once it has run.
    bool running_inline = false;
    std::vector<std::function<void()>> waiting;
  };
  // After a call that ran on the dispatching thread: the calls that came
  // meanwhile go to the strand.
  void run_waiting(const std::string& key);
  void finished(const std::string& key);
  std::string target_of(const Command& command, const Call& call) const;

  std::unordered_map<std::string_view, const Command*> by_name_;
  Context context_;
  asio::thread_pool pool_;
  std::mutex strands_lock_;
  std::unordered_map<std::string, Queue> strands_;
};

// The error text for a name that is not in the table.
std::string command_not_found(std::string_view name);

}  // namespace plovrin
