#pragma once
// The eight ssh_ commands. Each hands its work to a connection's thread and
// returns at once; that thread completes `done` with the value or the error
// text the page sees. The table in lib/commands.cpp binds them to their names
// and keys.
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "framework/host.h"
#include "framework/json.h"
#include "ssh/auth.h"
#include "ssh/manager.h"

namespace plovrin::ssh {

// ssh_connect: the new session id.
void connect(Done<std::string> done, Host& host, const SshState& state, std::string hostname,
             uint16_t port, std::string username, AuthMethod auth);
// ssh_disconnect: never fails.
void disconnect(Done<void> done, Host& host, const SshState& state, const std::string& session_id);

// ssh_open_shell: the new shell id. With a command, the terminal runs that
// command (an exec request) instead of the user's interactive login shell:
// nothing is typed into a shell's history, and the channel closes when the
// command ends.
// With `pty` false (a command must be given) the channel has no terminal:
// the command reads its input and writes its output as plain pipes, which a
// line protocol such as tmux's control mode needs; `cols` and `rows` are
// then not used.
void open_shell(Done<std::string> done, const SshState& state, const std::string& session_id,
                uint32_t cols, uint32_t rows, std::optional<std::string> command,
                std::optional<bool> pty);
void shell_write(Done<void> done, const SshState& state, const std::string& shell_id,
                 std::string data);
void shell_resize(Done<void> done, const SshState& state, const std::string& shell_id,
                  uint32_t cols, uint32_t rows);
// ssh_shell_close: never fails.
void shell_close(Done<void> done, const SshState& state, const std::string& shell_id);

// ssh_exec: standard output and standard error, in arrival order; with
// `stderr_last`, all of standard output and then all of standard error. With
// `timeout_ms`, a command not done by then is hung up, its channel closed,
// and the call fails with "Exec timed out after {n} ms; …".
void exec(Done<std::string> done, const SshState& state, const std::string& session_id,
          std::string command, std::optional<bool> stderr_last, std::optional<uint32_t> timeout_ms);

// ssh_forward_relay: the server listens on 127.0.0.1:`remote_port` and each
// connection there reaches the relay's hook socket, or, given both,
// `target_host`:`target_port` on this machine's loopback (only loopback is
// accepted). {"status": "forwarding" or "unavailable", "remotePort"};
// "unavailable" when the server refused (the port is taken there, or
// forwarding is not allowed).
void forward_relay(Done<Json> done, const SshState& state, const std::string& session_id,
                   uint16_t remote_port, std::optional<std::string> target_host,
                   std::optional<uint16_t> target_port);

}  // namespace plovrin::ssh
