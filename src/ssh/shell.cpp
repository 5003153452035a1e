// ssh_open_shell, ssh_shell_write, ssh_shell_resize, ssh_shell_close.
//
// Each shell's writes, size changes and close go, in call order, into a queue
// of its own on the connection's protocol thread, which sends them as the
// shell's channel window allows. A shell that does not read its input holds
// up only its own later operations.
#include <cstdio>
#include <optional>

#include "ssh/client_handler.h"
#include "ssh/commands.h"
#include "ssh/connection.h"
#include "ssh/trace.h"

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

// The requests of a new shell, one after the other on the protocol thread.
struct Opening {
  Done<std::string> done;
  SshState state;
  std::string session_id;
  std::shared_ptr<Connection> connection;
  uint32_t cols = 0, rows = 0;
  // Run in place of the login shell when given: the channel ends with it.
  std::optional<std::string> command;
  bool pty = true;
  uint32_t number = 0;
  std::string shell_id;

  // A refused request fails the call and closes the channel.
  void refuse(Protocol& p, const char* step, const std::string& why) {
    unregister(*state, ChannelKey{session_id, number}, shell_id);
    p.close_channel(number);
    done(fail(step + why));
  }
};

void request_shell(std::shared_ptr<Opening> o, Protocol& p) {
  p.request(
      o->number,
      [command = o->command](ssh_channel ch) {
        return command ? ssh_channel_request_exec(ch, command->c_str())
                       : ssh_channel_request_shell(ch);
      },
      [o](Protocol& p, Result<void> sent) {
        guarded(o->done, [&] {
          if (!sent) return o->refuse(p, "Failed to request shell: ", sent.error());
          {
            std::lock_guard hold(o->state->lock);
            // Not stored when the server has already closed it again.
            if (o->state->manager.channel_shells.count(ChannelKey{o->session_id, o->number}))
              o->state->manager.shells[o->shell_id] =
                  SshShell{o->session_id, o->connection, o->number};
          }
          o->connection = nullptr;
          o->done(o->shell_id);
        });
      });
}

void request_pty(std::shared_ptr<Opening> o, Protocol& p) {
  const int cols = static_cast<int>(o->cols), rows = static_cast<int>(o->rows);
  p.request(
      o->number,
      [cols, rows](ssh_channel ch) {
        return ssh_channel_request_pty_size(ch, "xterm-256color", cols, rows);
      },
      [o](Protocol& p, Result<void> sent) {
        guarded(o->done, [&] {
          if (!sent) return o->refuse(p, "Failed to request PTY: ", sent.error());
          request_shell(o, p);
        });
      });
}

void opened(std::shared_ptr<Opening> o, Protocol& p, Result<uint32_t> channel) {
  if (!channel) return o->done(fail("Failed to open shell channel: " + channel.error()));
  o->number = *channel;
  const std::string label = channel_label(o->number);
  trace("[ssh_open_shell] session=%s channel=%s\n", o->session_id.c_str(), label.c_str());
  {
    // Registered before the requests go out, so the shell's first output
    // already finds it.
    std::lock_guard hold(o->state->lock);
    o->shell_id = draw_id(o->state->manager, "shell-");
    o->state->manager.channel_shells[ChannelKey{o->session_id, o->number}] = o->shell_id;
    trace("[ssh_open_shell] registered shell=%s for channel=%s\n", o->shell_id.c_str(),
          label.c_str());
  }
  if (o->pty)
    request_pty(o, p);
  else
    request_shell(o, p);
}

}  // namespace

void open_shell(Done<std::string> done, const SshState& state, const std::string& session_id,
                uint32_t cols, uint32_t rows, std::optional<std::string> command,
                std::optional<bool> pty) {
  if (!pty.value_or(true) && !command)
    return done(fail("Failed to open shell channel: a channel without a terminal needs a command"));
  auto client = get_client(*state, session_id);
  if (!client) return done(fail(client.error()));
  auto o = std::make_shared<Opening>(Opening{
      done, state, session_id, *client, cols, rows, std::move(command), pty.value_or(true), 0, {}});
  (*client)->post([o](Protocol& p) {
    guarded(o->done, [&] {
      p.open_channel(nullptr, [o](Protocol& p, Result<uint32_t> channel) {
        guarded(o->done, [&] { opened(o, p, std::move(channel)); });
      });
    });
  });
}

void shell_write(Done<void> done, const SshState& state, const std::string& shell_id,
                 std::string data) {
  TraceBatch batch;  // the keystroke goes out first
  trace("[ssh_shell_write] shell=%s bytes=%zu\n", shell_id.c_str(), data.size());
  auto target = find_shell(*state, shell_id);
  if (!target) return done(fail(target.error()));
  if (data.empty()) return done({});
  target->connection->post(
      [done, channel = target->channel, data = std::move(data)](Protocol& p) mutable {
        guarded(done, [&] {
          p.write(channel, std::move(data), [done](Result<void> written) {
            done(written ? written : fail("Write failed: " + written.error()));
          });
        });
      });
}

void shell_resize(Done<void> done, const SshState& state, const std::string& shell_id,
                  uint32_t cols, uint32_t rows) {
  auto target = find_shell(*state, shell_id);
  if (!target) return done(fail(target.error()));
  target->connection->post([done, channel = target->channel, cols, rows](Protocol& p) {
    guarded(done, [&] {
      p.resize(channel, cols, rows, [done](Result<void> sent) {
        done(sent ? sent : fail("Resize failed: " + sent.error()));
      });
    });
  });
}

void shell_close(Done<void> done, const SshState& state, const std::string& shell_id) {
  std::optional<SshShell> shell;
  {
    std::lock_guard hold(state->lock);
    auto it = state->manager.shells.find(shell_id);
    if (it == state->manager.shells.end()) return done({});
    shell = std::move(it->second);
    state->manager.shells.erase(it);
    state->manager.channel_shells.erase(ChannelKey{shell->session_id, shell->channel});
  }
  // After the writes queued before it.
  shell->connection->post([channel = shell->channel](Protocol& p) { p.close_channel(channel); });
  done({});
}

}  // namespace plovrin::ssh
