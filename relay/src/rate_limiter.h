#pragma once
// Sliding window of accepted calls per key (hook posts per token, sign-ups
// per address). Kept in memory: a restart forgets it, which only ever lets a
// few more calls through.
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
  explicit RateLimiter(int limit, Clock::duration window = std::chrono::minutes(1))
      : limit_(static_cast<std::size_t>(limit)), window_(window) {}

  // Counts the call and says yes while the key has had fewer than the limit
  // in the last window; a refused call is not counted.
  bool allow(const std::string& key, Clock::time_point now);

 private:
  void forget_idle(Clock::time_point now);

  std::mutex mu_;
  std::size_t limit_;
  Clock::duration window_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> recent_;
  std::size_t calls_ = 0;
};

}  // namespace relay
