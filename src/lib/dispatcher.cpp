#include "lib/dispatcher.h"

#include <asio/post.hpp>

#include <atomic>
#include <optional>

namespace plovrin {

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

Dispatcher::Dispatcher(std::span<const Command> table, Context context, size_t workers)
    : context_(std::move(context)), pool_(workers) {
  for (const auto& command : table) by_name_.emplace(command.name, &command);
}

Dispatcher::~Dispatcher() { join(); }

void Dispatcher::join() { pool_.join(); }

size_t Dispatcher::targets_in_use() {
  std::lock_guard hold(strands_lock_);
  return strands_.size();
}

std::string Dispatcher::target_of(const Command& command, const Call& call) const {
  // The target's family and id: writes, resizes and the close of one target
  // share a FIFO.
  std::string key(command.target.family);
  key += '\n';
  key += call.args.value(command.target.key, std::string());
  return key;
}

namespace {
// A reply that answers once, and answers at all: a command body that
// completed its call and then threw must not answer a second time, and a call
// whose every copy of the reply went away unanswered (a completion dropped on
// some path) still gets an error instead of leaving its caller waiting.
class Once {
 public:
  explicit Once(Reply reply) : reply_(std::move(reply)) {}
  ~Once() {
    if (answered_.exchange(true)) return;
    try {
      reply_(fail("Internal error: the call was dropped unanswered"));
    } catch (...) {  // nothing may leave a destructor
    }
  }
  void answer(Result<Json> result) {
    if (!answered_.exchange(true)) reply_(std::move(result));
  }

 private:
  std::atomic<bool> answered_{false};
  Reply reply_;
};

Reply once(Reply reply) {
  auto state = std::make_shared<Once>(std::move(reply));
  return [state](Result<Json> result) { state->answer(std::move(result)); };
}
}  // namespace

bool Dispatcher::dispatch(Call call, Reply reply) {
  auto found = by_name_.find(call.name);
  if (found == by_name_.end()) return false;
  const Command& command = *found->second;
  reply = once(std::move(reply));

  if (command.runs == Runs::main_thread) {
    command.run(context_, call, std::move(reply));
    return true;
  }

  const auto& target = command.target.key;
  const bool ordered = !target.empty() && call.args.is_object() && call.args.contains(target) &&
                       call.args[target].is_string();
  std::string key = ordered ? target_of(command, call) : std::string();
  auto task = [this, &command, call = std::move(call), reply = std::move(reply)]() mutable {
    command.run(context_, call, std::move(reply));
  };
  if (!ordered) {
    if (command.hands_over)
      task();
    else
      asio::post(pool_, std::move(task));
    return true;
  }
  std::optional<Strand> strand;
  {
    std::lock_guard hold(strands_lock_);
    auto it = strands_.find(key);
    const bool idle = it == strands_.end();
    if (idle) it = strands_.emplace(key, Queue{asio::make_strand(pool_), 0, false, {}}).first;
    Queue& queue = it->second;
    ++queue.calls;
    if (idle && command.hands_over) {
      queue.running_inline = true;
    } else if (queue.running_inline) {
      queue.waiting.push_back([this, key, task = std::move(task)]() mutable {
        task();
        finished(key);
      });
      return true;
    } else {
      strand = queue.strand;
    }
  }
  if (!strand) {
    task();
    run_waiting(key);
    return true;
  }
  asio::post(*strand, [this, key = std::move(key), task = std::move(task)]() mutable {
    task();
    finished(key);
  });
  return true;
}

void Dispatcher::run_waiting(const std::string& key) {
  std::lock_guard hold(strands_lock_);
  auto it = strands_.find(key);
  Queue& queue = it->second;
  queue.running_inline = false;
  for (auto& waiting : queue.waiting) asio::post(queue.strand, std::move(waiting));
  queue.waiting.clear();
  if (--queue.calls == 0) strands_.erase(it);
}

void Dispatcher::finished(const std::string& key) {
  std::lock_guard hold(strands_lock_);
  auto it = strands_.find(key);
  if (--it->second.calls == 0) strands_.erase(it);
}

}  // namespace plovrin
