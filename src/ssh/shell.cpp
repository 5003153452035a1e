// ssh_open_shell, ssh_shell_write, ssh_shell_resize, ssh_shell_close.
#include <cstdio>
#include <optional>

#include "ssh/client_handler.h"
#include "ssh/commands.h"
#include "ssh/connection.h"

namespace plovrin::ssh {
namespace {

struct ShellTarget {
  std::shared_ptr<Connection> connection;
  uint32_t channel = 0;
};

Result<ShellTarget> find_shell(SshShared& state, const std::string& shell_id) {
  std::lock_guard hold(state.lock);
  auto it = state.manager.shells.find(shell_id);
  if (it == state.manager.shells.end()) return fail("Shell not found: " + shell_id);
  return ShellTarget{it->second.connection, it->second.channel};
}

// Removes the registration of a shell whose requests failed.
void unregister(SshShared& state, const ChannelKey& key, const std::string& shell_id) {
  std::lock_guard hold(state.lock);
  auto it = state.manager.channel_shells.find(key);
  if (it != state.manager.channel_shells.end() && it->second == shell_id)
    state.manager.channel_shells.erase(it);
  state.manager.pending_utf8.erase(key);
}

}  // namespace

Result<std::string> open_shell(const SshState& state, const std::string& session_id, uint32_t cols,
                               uint32_t rows) {
  auto client = get_client(*state, session_id);
  if (!client) return fail(client.error());
  auto connection = *client;
  // All of it runs on the protocol thread, so the shell is registered before
  // any of its output can arrive.
  return connection->call<Result<std::string>>([&](Protocol& p) -> Result<std::string> {
    auto channel = p.open_channel();
    if (!channel) return fail("Failed to open shell channel: " + channel.error());
    const uint32_t number = *channel;
    const std::string label = channel_label(number);
    fprintf(stderr, "[ssh_open_shell] session=%s channel=%s\n", session_id.c_str(), label.c_str());
    const ChannelKey key{session_id, number};
    std::string shell_id;
    {
      std::lock_guard hold(state->lock);
      shell_id = draw_id(state->manager, "shell-");
      state->manager.channel_shells[key] = shell_id;
      fprintf(stderr, "[ssh_open_shell] registered shell=%s for channel=%s\n", shell_id.c_str(),
              label.c_str());
    }
    // A refused request fails the call and closes the channel.
    auto refuse = [&](const char* step) -> Result<std::string> {
      std::string why = p.channel(number) ? p.error() : "the server closed the channel";
      unregister(*state, key, shell_id);
      p.close_channel(number);
      return fail(step + why);
    };
    ssh_channel ch = p.channel(number);
    if (!ch || ssh_channel_request_pty_size(ch, "xterm-256color", static_cast<int>(cols),
                                            static_cast<int>(rows)) != SSH_OK)
      return refuse("Failed to request PTY: ");
    ch = p.channel(number);
    if (!ch || ssh_channel_request_shell(ch) != SSH_OK) return refuse("Failed to request shell: ");
    std::lock_guard hold(state->lock);
    // Not stored when the server has already closed it again.
    if (state->manager.channel_shells.count(key))
      state->manager.shells[shell_id] = SshShell{session_id, connection, number};
    return shell_id;
  });
}

Result<void> shell_write(const SshState& state, const std::string& shell_id,
                         const std::string& data) {
  fprintf(stderr, "[ssh_shell_write] shell=%s bytes=%zu\n", shell_id.c_str(), data.size());
  auto target = find_shell(*state, shell_id);
  if (!target) return fail(target.error());
  if (data.empty()) return {};
  return target->connection->call<Result<void>>([&](Protocol& p) -> Result<void> {
    ssh_channel ch = p.channel(target->channel);
    if (!ch) return fail("Write failed: " + describe_error(p.session()));
    // Blocks for window space while the loop keeps delivering output.
    for (size_t done = 0; done < data.size();) {
      int n = ssh_channel_write(ch, data.data() + done, static_cast<uint32_t>(data.size() - done));
      if (n <= 0) return fail("Write failed: " + describe_error(p.session()));
      done += static_cast<size_t>(n);
    }
    return {};
  });
}

Result<void> shell_resize(const SshState& state, const std::string& shell_id, uint32_t cols,
                          uint32_t rows) {
  auto target = find_shell(*state, shell_id);
  if (!target) return fail(target.error());
  return target->connection->call<Result<void>>([&](Protocol& p) -> Result<void> {
    ssh_channel ch = p.channel(target->channel);
    if (!ch)
      return fail("Resize failed: " + (p.alive() ? std::string("channel closed") : p.error()));
    if (ssh_channel_change_pty_size(ch, static_cast<int>(cols), static_cast<int>(rows)) != SSH_OK)
      return fail(std::string("Resize failed: ") + p.error());
    return {};
  });
}

Result<void> shell_close(const SshState& state, const std::string& shell_id) {
  std::optional<SshShell> shell;
  {
    std::lock_guard hold(state->lock);
    auto it = state->manager.shells.find(shell_id);
    if (it == state->manager.shells.end()) return {};
    shell = std::move(it->second);
    state->manager.shells.erase(it);
    state->manager.channel_shells.erase(ChannelKey{shell->session_id, shell->channel});
  }
  shell->connection->post([channel = shell->channel](Protocol& p) { p.close_channel(channel); });
  return {};
}

}  // namespace plovrin::ssh
