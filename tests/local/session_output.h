#pragma once
// The "local-pty-output" text of one session, gathered from a bridge.
#include <chrono>
#include <string>

#include "bridge_client.h"

namespace plovrin::testing {

class SessionOutput {
 public:
  SessionOutput(BridgeClient& bridge, std::string id) : bridge_(bridge), id_(std::move(id)) {}

  // Waits until `needle` appears after what earlier waits matched; false
  // after `timeout`.
  bool wait_for(const std::string& needle,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Takes whatever has arrived by now.
  void take_pending();
  const std::string& text() const { return text_; }
  size_t events() const { return events_; }

 private:
  BridgeClient& bridge_;
  std::string id_;
  std::string text_;
  size_t matched_ = 0;
  size_t events_ = 0;
};

}  // namespace plovrin::testing
