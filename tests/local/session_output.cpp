/*
 * Gathers one session's "local-pty-output" data from the bridge into a single growing text.
 * wait_for pulls events until the needle appears past the end of the last match, and take_pending
 * drains only what has already arrived, without waiting. Both append to the same text and count
 * the events they consume.
 */
#include "session_output.h"

namespace plovrin::testing {

bool SessionOutput::wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searching from matched_, then moving it past the hit, makes each call need a new occurrence:
    // two waits for "." need two dots.
    size_t at = text_.find(needle, matched_);
    if (at != std::string::npos) {
      matched_ = at + needle.size();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto event = bridge_.wait_event(
        "local-pty-output", [&](const Json& p) { return p.value("sessionId", "") == id_; }, left);
    if (!event) return false;
    text_ += (*event)["data"].get<std::string>();
    ++events_;
  }
}

void SessionOutput::take_pending() {
  while (auto event = bridge_.wait_event(
             "local-pty-output", [&](const Json& p) { return p.value("sessionId", "") == id_; },
             std::chrono::milliseconds(0))) {
    text_ += (*event)["data"].get<std::string>();
    ++events_;
  }
}

}  // namespace plovrin::testing
