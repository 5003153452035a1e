#pragma once
// All state of the remote SSH sessions: one record behind one lock, shared by
// the commands and by every connection's protocol thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace plovrin::ssh {

struct SshManager {
  // Number of the last id drawn; sessions ("ssh-N") and shells ("shell-N")
  // share the sequence and no number is ever given back.
  uint64_t next_id = 0;
};

struct SshShared {
  std::mutex lock;  // held only while maps or the counter change, never across I/O
  SshManager manager;
};

using SshState = std::shared_ptr<SshShared>;

SshState create_ssh_state();

// Draws the next id with `prefix` ("ssh-" or "shell-"); the caller holds the lock.
std::string draw_id(SshManager& manager, std::string_view prefix);

}  // namespace plovrin::ssh
