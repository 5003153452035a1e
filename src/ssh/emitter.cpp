#include "ssh/emitter.h"

#include <cstdio>

namespace plovrin::ssh {

namespace {
// Coalesced output stays below this, so that no single event grows without end.
constexpr size_t kMaxEventText = 1 << 20;
// Output this small (typed characters and their echo) goes out at once from
// the caller when nothing is queued before it: a thread hop costs more than
// delivering it.
constexpr size_t kInlineText = 256;
}  // namespace

Emitter::Emitter(Host& host) : host_(host), thread_([this] { run(); }) {}

Emitter::~Emitter() {
  {
    std::lock_guard hold(lock_);
    stop_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void Emitter::output(const std::string& session_id, const std::string& shell_id, std::string text,
                     bool trace) {
  {
    std::unique_lock hold(lock_);
    if (queue_.empty() && !busy_ && text.size() <= kInlineText) {
      // The one producer delivers it itself; nothing can be queued meanwhile.
      hold.unlock();
      Item item{SshShellOutputEvent{session_id, shell_id, std::move(text)}, std::nullopt, trace};
      deliver(item);
      return;
    }
    if (!queue_.empty() && queue_.back().output && queue_.back().output->shell_id == shell_id &&
        queue_.back().output->data.size() + text.size() <= kMaxEventText) {
      queue_.back().output->data += text;
      queue_.back().trace |= trace;
      return;
    }
    queue_.push_back(
        Item{SshShellOutputEvent{session_id, shell_id, std::move(text)}, std::nullopt, trace});
  }
  ready_.notify_one();
}

void Emitter::status(SshStatusEvent event) {
  {
    std::lock_guard hold(lock_);
    queue_.push_back(Item{std::nullopt, std::move(event)});
  }
  ready_.notify_one();
}

void Emitter::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock hold(lock_);
      ready_.wait(hold, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    deliver(item);
    std::lock_guard hold(lock_);
    busy_ = false;
  }
}

void Emitter::deliver(Item& item) {
  if (item.output) {
    if (item.trace)
      fprintf(stderr, "[ssh data] emit shell=%s text_len=%zu\n", item.output->shell_id.c_str(),
              item.output->data.size());
    host_.emit("ssh-shell-output", std::move(*item.output).to_json());
  } else {
    host_.emit("ssh-status", item.status->to_json());
  }
}

}  // namespace plovrin::ssh
