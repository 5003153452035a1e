#pragma once
// The seven ssh_ commands. Each returns its value or the error text the page
// sees; the table in lib/commands.cpp binds them to their names and keys.
#include <cstdint>
#include <string>

#include "framework/host.h"
#include "framework/result.h"
#include "ssh/auth.h"
#include "ssh/manager.h"

namespace plovrin::ssh {

// ssh_connect: the new session id.
Result<std::string> connect(Host& host, const SshState& state, const std::string& hostname,
                            uint16_t port, const std::string& username, const AuthMethod& auth);
// ssh_disconnect: never fails.
Result<void> disconnect(Host& host, const SshState& state, const std::string& session_id);

// ssh_open_shell: the new shell id.
Result<std::string> open_shell(const SshState& state, const std::string& session_id, uint32_t cols,
                               uint32_t rows);
Result<void> shell_write(const SshState& state, const std::string& shell_id,
                         const std::string& data);
Result<void> shell_resize(const SshState& state, const std::string& shell_id, uint32_t cols,
                          uint32_t rows);
// ssh_shell_close: never fails.
Result<void> shell_close(const SshState& state, const std::string& shell_id);

// ssh_exec: standard output and standard error, in arrival order.
Result<std::string> exec(const SshState& state, const std::string& session_id,
                         const std::string& command);

}  // namespace plovrin::ssh
