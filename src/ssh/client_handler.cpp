#include "ssh/client_handler.h"

#include <cstdio>
#include <optional>

#include "ssh/events.h"
#include "ssh/known_hosts.h"
#include "ssh/utf8.h"

namespace plovrin::ssh {

std::string channel_label(uint32_t channel) { return "ChannelId(" + std::to_string(channel) + ")"; }

Result<void> ClientHandler::check_server_key(ssh_key key) {
  return check_host_key(hostname_, port_, key);
}

void ClientHandler::data(uint32_t channel, std::string_view bytes, bool extended) {
  ChannelKey key{session_id_, channel};
  std::string shell_id, text;
  {
    std::lock_guard hold(state_->lock);
    auto& manager = state_->manager;
    auto it = manager.channel_shells.find(key);
    if (!extended) {
      std::string shell =
          it == manager.channel_shells.end() ? "None" : "Some(\"" + it->second + "\")";
      fprintf(stderr, "[ssh data] session=%s channel=%s bytes=%zu shell=%s\n", session_id_.c_str(),
              channel_label(channel).c_str(), bytes.size(), shell.c_str());
    }
    if (it == manager.channel_shells.end()) return;
    shell_id = it->second;
    text = drain_utf8(manager.pending_utf8[key], bytes);
  }
  // Extended data is not traced.
  if (!text.empty()) emitter_.output(session_id_, shell_id, std::move(text), !extended);
}

void ClientHandler::channel_close(uint32_t channel) {
  ChannelKey key{session_id_, channel};
  std::string shell_id;
  std::optional<SshShell> shell;  // let go of after the lock
  {
    std::lock_guard hold(state_->lock);
    auto& manager = state_->manager;
    manager.pending_utf8.erase(key);
    auto it = manager.channel_shells.find(key);
    if (it == manager.channel_shells.end()) return;
    shell_id = std::move(it->second);
    manager.channel_shells.erase(it);
    if (auto found = manager.shells.find(shell_id); found != manager.shells.end()) {
      shell = std::move(found->second);
      manager.shells.erase(found);
    }
  }
  emitter_.status(SshStatusEvent{session_id_, shell_id, "shellClosed", "Shell channel closed"});
}

void ClientHandler::disconnected() {
  Removed removed;  // let go of after the lock
  {
    std::lock_guard hold(state_->lock);
    removed = remove_connection(state_->manager, session_id_);
  }
  emitter_.status(SshStatusEvent{session_id_, std::nullopt, "disconnected", "SSH session closed"});
}

}  // namespace plovrin::ssh
