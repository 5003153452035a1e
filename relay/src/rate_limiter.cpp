/*
 * Keeps each key's accepted-call times in a deque under one mutex: each call first drops times
 * older than the window, and every 4096th call also sweeps out keys idle for a whole window.
 */
#include "rate_limiter.h"

namespace relay {
bool RateLimiter::allow(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (++calls_ % 4096 == 0) forget_idle(now);
  auto& times = recent_[key];
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
  if (times.size() >= limit_) return false;
  times.push_back(now);
  return true;
}

void RateLimiter::forget_idle(Clock::time_point now) {
  for (auto it = recent_.begin(); it != recent_.end();) {
    if (it->second.empty() || now - it->second.back() >= window_)
      it = recent_.erase(it);
    else
      ++it;
  }
}

}  // namespace relay
