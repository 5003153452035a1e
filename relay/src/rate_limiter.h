#pragma once
// Sliding one-minute window of accepted posts per hook token. Kept in memory:
// a restart forgets it, which only ever lets a few more posts through.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace relay {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimiter(int per_minute) : limit_(static_cast<std::size_t>(per_minute)) {}

  // Counts the post and says yes while the token has had fewer than the limit
  // in the last minute; a refused post is not counted.
  bool allow(const std::string& key, Clock::time_point now);

 private:
  void forget_idle(Clock::time_point now);

  std::mutex mu_;
  std::size_t limit_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> recent_;
  std::size_t calls_ = 0;
};

}  // namespace relay
