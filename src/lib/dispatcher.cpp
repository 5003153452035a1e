#include "lib/dispatcher.h"

#include <asio/post.hpp>

#include <atomic>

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

Dispatcher::Strand& Dispatcher::strand_for(const Command& command, const Call& call) {
  // One FIFO per target: the command family and the target's id. Ids are never
  // reused within a run, so strands are never shared by two targets.
  std::string key(command.name.substr(0, command.name.find('_')));
  key += '\n';
  key += call.args.value(command.target_key, std::string());
  std::lock_guard hold(strands_lock_);
  auto it = strands_.find(key);
  if (it == strands_.end()) it = strands_.emplace(key, asio::make_strand(pool_)).first;
  return it->second;
}

namespace {
// A reply that answers once: a command body that completed its call and then
// threw must not answer a second time.
Reply once(Reply reply) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [answered, reply = std::move(reply)](Result<Json> result) {
    if (!answered->exchange(true)) reply(std::move(result));
  };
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

  const bool ordered = !command.target_key.empty() && call.args.is_object() &&
                       call.args.contains(command.target_key) &&
                       call.args[command.target_key].is_string();
  Strand* strand = ordered ? &strand_for(command, call) : nullptr;
  auto task = [this, &command, call = std::move(call), reply = std::move(reply)]() mutable {
    command.run(context_, call, std::move(reply));
  };
  if (strand) {
    asio::post(*strand, std::move(task));
  } else {
    asio::post(pool_, std::move(task));
  }
  return true;
}

}  // namespace plovrin
