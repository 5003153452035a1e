#include "ssh/emitter.h"

#include <cstdio>

#include "ssh/trace.h"

namespace plovrin::ssh {

namespace {
// Coalesced output stays below this, so that no single event grows without
// end: past the hosts' total bound each stream adds at most one such event.
constexpr size_t kMaxEventText = size_t{256} << 10;
// Output this small (typed characters and their echo) goes out at once from
// the caller when nothing is queued before it: a thread hop costs more than
// delivering it.
constexpr size_t kInlineText = 256;
}  // namespace

void ShellOutput::open(Host& host) {
  std::weak_ptr<ShellOutput> self = weak_from_this();
  stream_ = host.open_output(shell_id_, [self] {
    if (auto shell = self.lock()) shell->resumed();
  });
}

bool ShellOutput::admit() {
  std::lock_guard hold(lock_);
  if (full_ || queued_ >= kQueueLimit) {
    waiting_ = true;
    return false;
  }
  return true;
}

void ShellOutput::queued(size_t bytes) {
  std::lock_guard hold(lock_);
  queued_ += bytes;
}

uint64_t ShellOutput::resumes() {
  std::lock_guard hold(lock_);
  return resumes_;
}

void ShellOutput::wake_if_ready(std::unique_lock<std::mutex>& hold) {
  if (full_ || queued_ >= kQueueLimit || !waiting_) return;
  waiting_ = false;
  hold.unlock();
  wake_();
}

void ShellOutput::delivered(size_t bytes, bool counted, bool under, uint64_t resumes_before) {
  std::unique_lock hold(lock_);
  if (counted) queued_ -= bytes;
  // A resume that came while the event was being sent already answers it.
  if (!under && resumes_ == resumes_before) full_ = true;
  wake_if_ready(hold);
}

void ShellOutput::resumed() {
  std::unique_lock hold(lock_);
  full_ = false;
  ++resumes_;
  wake_if_ready(hold);
}

Emitter::Emitter(Host& host) : host_(host), thread_([this] { run(); }) {}

Emitter::~Emitter() {
  {
    std::lock_guard hold(lock_);
    stop_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void Emitter::output(const std::shared_ptr<ShellOutput>& shell, SshShellOutputEvent event,
                     bool trace) {
  const size_t size = event.data.size();
  {
    std::unique_lock hold(lock_);
    if (queue_.empty() && !busy_ && size <= kInlineText) {
      // The one producer delivers it itself; nothing can be queued meanwhile.
      hold.unlock();
      Item item{shell, std::move(event), std::nullopt, trace, false};
      deliver(item);
      return;
    }
    shell->queued(size);
    if (!queue_.empty() && queue_.back().output && queue_.back().shell == shell &&
        queue_.back().output->data.size() + size <= kMaxEventText) {
      queue_.back().output->data += event.data;
      queue_.back().trace |= trace;
      return;
    }
    queue_.push_back(Item{shell, std::move(event), std::nullopt, trace, true});
  }
  ready_.notify_one();
}

void Emitter::status(SshStatusEvent event) {
  {
    std::lock_guard hold(lock_);
    queue_.push_back(Item{nullptr, std::nullopt, std::move(event)});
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
    try {
      deliver(item);
    } catch (const std::exception& e) {
      trace("[ssh] an event could not be delivered: %s\n", e.what());
    }
    item = Item{};  // a shell's stream may end here, outside the lock
    std::lock_guard hold(lock_);
    busy_ = false;
  }
}

void Emitter::deliver(Item& item) {
  if (!item.output) {
    host_.emit("ssh-status", item.status->to_json());
    return;
  }
  const size_t size = item.output->data.size();
  if (item.trace)
    trace("[ssh data] emit shell=%s text_len=%zu\n", item.output->shell_id.c_str(), size);
  ShellOutput& shell = *item.shell;
  const uint64_t resumes = shell.resumes();
  bool under = true;
  if (shell.stream_)
    under = shell.stream_->emit("ssh-shell-output", std::move(*item.output).to_json(), size);
  else
    host_.emit("ssh-shell-output", std::move(*item.output).to_json());
  shell.delivered(size, item.counted, under, resumes);
}

}  // namespace plovrin::ssh
