#pragma once
// All state of the remote SSH sessions: one record behind one lock, shared by
// the commands and by every connection's protocol thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/threads.h"
#include "framework/fd.h"

namespace plovrin::ssh {

class Connection;  // ssh/connection.h: one connection and its protocol thread

// An open interactive shell: the connection it runs on and the number of its
// channel there. Sending goes through the connection's protocol thread.
struct SshShell {
  std::string session_id;
  std::shared_ptr<Connection> connection;
  uint32_t channel = 0;
};

// (session id, channel number): how the protocol thread's callbacks name a
// channel.
using ChannelKey = std::pair<std::string, uint32_t>;

struct ChannelKeyHash {
  size_t operator()(const ChannelKey& key) const {
    return std::hash<std::string>()(key.first) ^
           (std::hash<uint32_t>()(key.second) * 0x9E3779B97F4A7C15ull);
  }
};

struct SshManager {
  std::unordered_map<std::string, std::shared_ptr<Connection>> sessions;
  std::unordered_map<std::string, SshShell> shells;
  std::unordered_map<ChannelKey, std::string, ChannelKeyHash> channel_shells;
  std::unordered_map<ChannelKey, std::string, ChannelKeyHash> pending_utf8;
  // Number of the last id drawn; sessions ("ssh-N") and shells ("shell-N")
  // share the sequence and no number is ever given back.
  uint64_t next_id = 0;
  // Raised by `close_all`: a connection attempt that began under an older
  // value belongs to a page that is gone, and is not registered.
  uint64_t generation = 0;
};

struct SshShared {
  // The connections' threads: each connects and then serves as its
  // connection's protocol thread. Destroyed last: joined once nothing is left
  // to serve.
  ThreadSet threads;
  std::mutex lock;  // held only while maps or the counter change, never across I/O
  SshManager manager;
  bool closing = false;  // with `lock`: the application is ending, nothing registers
  // Readable once the application is ending (never drained): a connect that
  // waits for a name, the network or the server watches it and gives up.
  Fd stopping;
};

using SshState = std::shared_ptr<SshShared>;

SshState create_ssh_state();

// Draws the next id with `prefix` ("ssh-" or "shell-"); the caller holds the lock.
std::string draw_id(SshManager& manager, std::string_view prefix);

// The connection registered as `session_id`, or "Session not found: {id}".
Result<std::shared_ptr<Connection>> get_client(SshShared& state, const std::string& session_id);

// Ids of the shells opened on `session_id`; the caller holds the lock.
std::vector<std::string> shells_of(const SshManager& manager, const std::string& session_id);

// Takes everything of one connection out of the manager; the caller holds the
// lock. Returns the connection when it was registered. The caller drops what it
// returns only after releasing the lock.
struct Removed {
  std::shared_ptr<Connection> connection;
  std::vector<SshShell> shells;
};
Removed remove_connection(SshManager& manager, const std::string& session_id);

// The application is ending: no connection registers any more, and every
// connect still under way gives up at once ("Failed to connect: the
// application is closing"). Waits for nothing.
void stop_connecting(SshShared& state);
// At the end of the application, once no call runs any more: registers no new
// connection, closes every open one (sending the disconnect message) and
// waits for all their threads. The connections' events go out before it returns.
void shut_down(SshShared& state);
// Ends every connection and its shells, as `ssh_disconnect` does but without
// events: the page that opened them is gone. Waits for nothing.
void close_all(SshShared& state);

}  // namespace plovrin::ssh
