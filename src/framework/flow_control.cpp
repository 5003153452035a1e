/*
 * Counts the bytes each stream has sent but its consumer has not yet taken. A stream pauses when
 * its own count or the sum passes its high mark, and resumes once both are back at their low
 * marks. Every change happens under lock_. Resume callbacks are collected while locked and run
 * after it is released, so a callback may call back into this object.
 */
#include "framework/flow_control.h"

#include <algorithm>
#include <vector>

namespace plovrin {

FlowControl::Key FlowControl::open(std::function<void()> resume) {
  std::lock_guard hold(lock_);
  const Key key = ++next_;
  streams_[key].resume = std::move(resume);
  return key;
}

void FlowControl::close(Key key) {
  std::vector<std::function<void()>> resumes;
  {
    std::lock_guard hold(lock_);
    auto it = streams_.find(key);
    if (it == streams_.end()) return;
    total_ -= it->second.pending;
    if (it->second.paused) --paused_;
    streams_.erase(it);
    resumes = resumable();  // its share of the total may have held the others
  }
  for (auto& resume : resumes) resume();
}

FlowControl::Sent FlowControl::sent(Key key, size_t bytes) {
  std::lock_guard hold(lock_);
  auto it = streams_.find(key);
  // An unknown key, such as one already closed, is never paused.
  if (it == streams_.end()) return {true, generation_};
  Stream& s = it->second;
  s.pending += bytes;
  total_ += bytes;
  if (!s.paused && over(s)) {
    s.paused = true;
    ++paused_;
  }
  return {!s.paused, generation_};
}

std::vector<std::function<void()>> FlowControl::resumable() {
  std::vector<std::function<void()>> resumes;
  // Resuming needs the total at or below total_low and the stream at or below stream_low. With the
  // defaults, a stream holding 1.5 MiB stays paused even when the total is 1.9 MiB.
  if (paused_ == 0 || total_ > limits_.total_low) return resumes;
  for (auto& [key, s] : streams_) {
    if (!s.paused || s.pending > limits_.stream_low) continue;
    s.paused = false;
    --paused_;
    if (s.resume) resumes.push_back(s.resume);
  }
  return resumes;
}

void FlowControl::taken(Key key, size_t bytes, uint64_t generation) {
  std::vector<std::function<void()>> resumes;
  {
    std::lock_guard hold(lock_);
    // Counts from before a reset refer to bytes already zeroed, and subtracting them would take
    // from the new generation's counts.
    if (generation != generation_) return;
    auto it = streams_.find(key);
    if (it == streams_.end()) return;
    // Clamped so that pending and total_ never wrap below zero.
    bytes = std::min(bytes, it->second.pending);
    it->second.pending -= bytes;
    total_ -= bytes;
    resumes = resumable();
  }
  for (auto& resume : resumes) resume();
}

void FlowControl::reset() {
  std::vector<std::function<void()>> resumes;
  {
    std::lock_guard hold(lock_);
    ++generation_;
    total_ = 0;
    for (auto& [key, s] : streams_) s.pending = 0;
    resumes = resumable();
  }
  for (auto& resume : resumes) resume();
}

size_t FlowControl::total() const {
  std::lock_guard hold(lock_);
  return total_;
}

}  // namespace plovrin
