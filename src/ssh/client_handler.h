#pragma once
// The callbacks of one connection: shell output and closes become events, and
// the end of the connection removes it from the manager.
#include <map>
#include <memory>
#include <string>

#include "framework/host.h"
#include "ssh/connection.h"
#include "ssh/emitter.h"
#include "ssh/manager.h"

namespace plovrin::ssh {

class ClientHandler final : public ConnectionEvents {
 public:
  ClientHandler(Host& host, std::string session_id, const SshState& state, std::string hostname,
                uint16_t port)
      : host_(host),
        emitter_(host),
        session_id_(std::move(session_id)),
        state_(state),
        hostname_(std::move(hostname)),
        port_(port) {}

  void attach(std::function<void(uint32_t)> resume) override { resume_ = std::move(resume); }
  Result<void> check_server_key(ssh_key key) override;
  bool data(uint32_t channel, std::string_view bytes, bool extended) override;
  void channel_close(uint32_t channel) override;
  void disconnected() override;

 private:
  std::shared_ptr<ShellOutput> open_output(uint32_t channel, const std::string& shell_id);

  Host& host_;
  Emitter emitter_;
  std::string session_id_;
  // Not owned: the manager owns the connection that owns this handler. Gone
  // at the end of the application, when the connection is being closed.
  std::weak_ptr<SshShared> state_;
  std::string hostname_;  // as given to ssh_connect, for the known-hosts file
  uint16_t port_;
  std::function<void(uint32_t)> resume_;
  // The output stream of each shell channel that has had output; touched by
  // the callbacks only, which run one at a time. Dropped when the shell ends.
  std::map<uint32_t, std::shared_ptr<ShellOutput>> outputs_;
};

// How traces write a channel number.
std::string channel_label(uint32_t channel);

}  // namespace plovrin::ssh
