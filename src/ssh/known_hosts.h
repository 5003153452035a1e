#pragma once
// The server-key check against the user's OpenSSH known-hosts file
// (~/.ssh/known_hosts): plain and hashed host names, "[host]:port" for ports
// other than 22, trust on first use with one appended line.
#include <libssh/libssh.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace plovrin::ssh {

std::filesystem::path known_hosts_path();

// The host key algorithms to offer for `host`:`port`: those of the key types
// the file records for it, or empty when it records none. Errors of both
// functions that come from reading the file begin "Failed to read known hosts: ".
Result<std::string> recorded_host_key_algorithms(const std::string& host, uint16_t port);

// Accepts the server's key when the file records it for the host, refuses it
// when the file records another key of that type or only other types, and
// records it when the host is new. The error names the cause and the line.
Result<void> check_host_key(const std::string& host, uint16_t port, ssh_key server_key);

}  // namespace plovrin::ssh
