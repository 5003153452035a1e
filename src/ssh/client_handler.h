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
  ClientHandler(Host& host, std::string session_id, SshState state, std::string hostname,
                uint16_t port)
      : emitter_(host),
        session_id_(std::move(session_id)),
        state_(std::move(state)),
        hostname_(std::move(hostname)),
        port_(port) {}

  Result<void> check_server_key(ssh_key key) override;
  void data(uint32_t channel, std::string_view bytes, bool extended) override;
  void channel_close(uint32_t channel) override;
  void disconnected() override;

 private:
  Emitter emitter_;
  std::string session_id_;
  SshState state_;
  std::string hostname_;  // as given to ssh_connect, for the known-hosts file
  uint16_t port_;
};

// How traces write a channel number.
std::string channel_label(uint32_t channel);

}  // namespace plovrin::ssh
