#pragma once
// The callbacks of one connection: shell output and closes become events, and
// the end of the connection removes it from the manager.
#include <string>

#include "framework/host.h"
#include "ssh/connection.h"
#include "ssh/emitter.h"
#include "ssh/manager.h"

namespace plovrin::ssh {

class ClientHandler final : public ConnectionEvents {
 public:
  ClientHandler(Host& host, std::string session_id, SshState state)
      : emitter_(host), session_id_(std::move(session_id)), state_(std::move(state)) {}

  void data(uint32_t channel, std::string_view bytes, bool extended) override;
  void channel_close(uint32_t channel) override;
  void disconnected() override;

 private:
  Emitter emitter_;
  std::string session_id_;
  SshState state_;
};

// How traces write a channel number.
std::string channel_label(uint32_t channel);

}  // namespace plovrin::ssh
