#include "ssh/client_handler.h"

#include <cstdio>
#include <optional>

#include "common/events.h"
#include "common/utf8.h"
#include "ssh/known_hosts.h"
#include "ssh/trace.h"

namespace plovrin::ssh {

std::string channel_label(uint32_t channel) { return "ChannelId(" + std::to_string(channel) + ")"; }

Result<void> ClientHandler::check_server_key(ssh_key key) {
  return check_host_key(hostname_, port_, key);
}

std::shared_ptr<ShellOutput> ClientHandler::open_output(uint32_t channel,
                                                        const std::string& shell_id) {
  auto output = std::make_shared<ShellOutput>(shell_id, [resume = resume_, channel] {
    if (resume) resume(channel);
  });
  output->open(host_);
  outputs_[channel] = output;
  return output;
}

// A chunk is taken whole or left for later; it is traced when taken.
bool ClientHandler::data(uint32_t channel, std::string_view bytes, bool extended) {
  ChannelKey key{session_id_, channel};
  auto found = outputs_.find(channel);
  std::shared_ptr<ShellOutput> output = found == outputs_.end() ? nullptr : found->second;
  std::string shell_id, text, unopened;
  if (auto state = state_.lock()) {
    std::lock_guard hold(state->lock);
    auto& manager = state->manager;
    auto it = manager.channel_shells.find(key);
    if (it != manager.channel_shells.end()) {
      if (!output || output->shell_id() != it->second) {
        unopened = it->second;  // its stream is opened outside the lock
      } else {
        if (!output->admit()) return false;
        shell_id = it->second;
        text = drain_utf8(manager.pending_utf8[key], bytes);
      }
    }
    if (!extended && unopened.empty()) {
      std::string shell = shell_id.empty() ? "None" : "Some(\"" + shell_id + "\")";
      trace("[ssh data] session=%s channel=%s bytes=%zu shell=%s\n", session_id_.c_str(),
            channel_label(channel).c_str(), bytes.size(), shell.c_str());
    }
  }
  if (!unopened.empty()) {
    open_output(channel, unopened);
    return data(channel, bytes, extended);
  }
  if (shell_id.empty()) {
    // Not a shell, or one closed already: dropped, and so is its stream.
    if (output) outputs_.erase(channel);
    return true;
  }
  // Extended data is not traced.
  if (!text.empty())
    emitter_.output(output, SshShellOutputEvent{session_id_, shell_id, std::move(text)}, !extended);
  return true;
}

void ClientHandler::channel_close(uint32_t channel) {
  ChannelKey key{session_id_, channel};
  std::string shell_id;
  std::optional<SshShell> shell;  // let go of after the lock
  outputs_.erase(channel);
  auto state = state_.lock();
  if (!state) return;
  {
    std::lock_guard hold(state->lock);
    auto& manager = state->manager;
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
  outputs_.clear();
  if (auto state = state_.lock()) {
    std::lock_guard hold(state->lock);
    removed = remove_connection(state->manager, session_id_);
  }
  emitter_.status(SshStatusEvent{session_id_, std::nullopt, "disconnected", "SSH session closed"});
  // The last event of the connection: delivered before its thread ends, so
  // that nothing of the connection uses the host afterwards.
  emitter_.close();
}

}  // namespace plovrin::ssh
