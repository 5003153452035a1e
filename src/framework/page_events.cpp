/*
 * Queues events from any thread as JSON-array chunks under one mutex and sends them by whichever
 * way out is ready. `emit` appends an event and writes the eventfd once when a way out can take
 * it; the main loop then calls `take_wake` and `flush`. `pull`, `quick_pull` and `pushed` install
 * or free ways out and flush at once, and `reset` moves to a new document number.
 */
#include "framework/page_events.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "framework/json_wire.h"

namespace plovrin::framework {

// quick_refilled_ reads now_, which is declared earlier and so is already set; the budget starts
// full at kQuickBatch.
PageEvents::PageEvents(Push push, std::function<Clock::time_point()> now)
    : push_(std::move(push)),
      now_(std::move(now)),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      quick_refilled_(now_()) {
  if (!wake_) throw std::runtime_error("eventfd failed");
}

// Reading the eventfd's counter resets it to zero, so the descriptor stops being readable; since
// it is non-blocking, a read with nothing pending just fails.
void PageEvents::take_wake() {
  uint64_t count;
  [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
}

void PageEvents::wake_locked() {
  // Only one write per due flush: later emits skip the syscall until `flush` clears flush_due_.
  if (flush_due_) return;
  flush_due_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void PageEvents::emit(std::string_view event, const Json& payload, std::string_view tail) {
  std::lock_guard hold(lock_);
  // A chunk closes once it reaches kEventBatch bytes, so its last event can carry it past that;
  // each chunk starts with '[' and its events are joined by ','.
  if (chunks_.empty() || chunks_.back().size() >= kEventBatch) {
    chunks_.emplace_back();
    chunks_.back().reserve(kEventBatch + (size_t{64} << 10));  // one block per batch
    chunks_.back() += '[';
  } else {
    chunks_.back() += ',';
  }
  // JSON straight into the queue: no copy of a payload per event.
  std::string& out = chunks_.back();
  out += '[';
  out += std::to_string(++sequence_);
  out += ',';
  wire::append_string(out, event);
  out += ',';
  wire::append(out, payload);
  out += tail;
  out += ']';
  // While pushing, wake only when a push slot is free; otherwise wake only when a held request or
  // quick reply is there to carry the batch.
  const bool ready = pushing_ ? pushes_in_flight_ < kPushesInFlight : held_ || quick_;
  if (ready) wake_locked();
}

uint64_t PageEvents::document() {
  std::lock_guard hold(lock_);
  return document_;
}

std::string PageEvents::reply_place(uint64_t document) {
  std::lock_guard hold(lock_);
  // The reply takes its number from the events' counter, so it keeps its order among them.
  return document == document_ ? std::to_string(++sequence_) : std::string();
}

// A batch as it leaves: the events' array, closed, then its document's number.
std::unique_ptr<std::string> PageEvents::sealed_locked(std::string events) {
  auto body = std::make_unique<std::string>(std::move(events));
  *body += "]\n";
  *body += std::to_string(document_);
  return body;
}

void PageEvents::pull(std::string_view document, std::unique_ptr<Outlet> request) {
  const bool push = document == "push";
  const bool first = push || document == "new";
  std::unique_ptr<Outlet> replaced;
  {
    std::lock_guard hold(lock_);
    if (!first && document != std::to_string(document_)) {
      request->stop();  // a document that is gone
      return;
    }
    replaced = std::exchange(held_, std::move(request));
    if (push) pushing_ = true;
  }
  if (replaced) replaced->stop();
  // The first request learns the document's number at once.
  flush(first);
  // With "push", flush(true) answers the held request with the front chunk or an empty batch.
  // held_ is then empty, so this second flush goes through push_locked.
  if (push) flush(false);
}

void PageEvents::quick_pull(std::string_view document, std::unique_ptr<Outlet> reply) {
  std::unique_ptr<Outlet> replaced;
  {
    std::lock_guard hold(lock_);
    if (document != std::to_string(document_)) {
      reply->stop();
      return;
    }
    replaced = std::exchange(quick_, std::move(reply));
  }
  if (replaced) replaced->stop();
  flush(false);
}

void PageEvents::flush(bool even_empty) {
  std::unique_lock hold(lock_);
  // This is cleared first, so an emit after this point can write the wake descriptor again.
  flush_due_ = false;
  if (pushing_ && !held_) return push_locked(hold);
  // The quick way only within its budget: the web process keeps such replies
  // longer, so a flood goes by the request.
  const auto now = now_();
  // Token bucket example: 0.1 s since the last flush adds 3276.8 bytes, capped at 8192. A
  // 5000-byte front chunk then goes the quick way only if the budget holds at least 5000.
  const double refill = std::chrono::duration<double>(now - quick_refilled_).count() * kQuickRate;
  quick_refilled_ = now;
  quick_budget_ = std::min(double(kQuickBatch), quick_budget_ + refill);
  const size_t front = chunks_.empty() ? 0 : chunks_.front().size();
  const bool quick = quick_ && front > 0 && double(front) <= quick_budget_ && !even_empty;
  if (quick) quick_budget_ -= double(front);
  // Stop when there is no way out, or when only the held request exists and neither events nor an
  // empty answer are due.
  if (!quick && (!held_ || (chunks_.empty() && !even_empty))) return;
  std::string events = "[";
  if (!chunks_.empty()) {
    // This may take the still-open last chunk; the next emit then opens a new one.
    events.swap(chunks_.front());
    chunks_.pop_front();
  }
  auto body = sealed_locked(std::move(events));
  std::unique_ptr<Outlet> way = quick ? std::move(quick_) : std::move(held_);
  hold.unlock();
  way->send(std::move(body));
}

void PageEvents::push_locked(std::unique_lock<std::mutex>& hold) {
  std::vector<std::unique_ptr<std::string>> batches;
  while (pushes_in_flight_ < kPushesInFlight && !chunks_.empty()) {
    batches.push_back(sealed_locked(std::move(chunks_.front())));
    chunks_.pop_front();
    ++pushes_in_flight_;
  }
  // The number is captured so that `pushed` can ignore answers for batches of a document that was
  // reset since.
  const uint64_t of = document_;
  hold.unlock();
  for (auto& body : batches) push_(std::move(body), of);
}

void PageEvents::pushed(uint64_t document) {
  {
    std::lock_guard hold(lock_);
    if (document != document_) return;  // that document is gone, and its batches with it
    --pushes_in_flight_;
  }
  // A freed slot may let the next chunks go.
  flush(false);
}

void PageEvents::reset() {
  std::unique_ptr<Outlet> request, quick;
  {
    std::lock_guard hold(lock_);
    ++document_;
    sequence_ = 0;
    chunks_.clear();  // the old document's; the new one starts afresh
    request = std::move(held_);
    quick = std::move(quick_);
    pushing_ = false;
    pushes_in_flight_ = 0;
  }
  if (request) request->stop();
  if (quick) quick->stop();
}

}  // namespace plovrin::framework
