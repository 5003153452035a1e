/*
 * Keeps the shared SSH state: connections by session id, their shells, and per-session channel and
 * UTF-8 maps, all under one lock. The lock is held only while the maps change; removed connections
 * are let go of, and told to disconnect through their post queue, after it is released. shut_down
 * first marks the state closing and signals its eventfd, then removes every connection and joins
 * the threads.
 */
#include "ssh/manager.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "ssh/connection.h"

namespace plovrin::ssh {

namespace {
// Removes each entry whose key pair begins with session_id; erase returns the next iterator, so
// the loop steps by hand only when nothing was erased.
template <class Map>
void erase_session_keys(Map& map, const std::string& session_id) {
  for (auto it = map.begin(); it != map.end();) {
    if (it->first.first == session_id)
      it = map.erase(it);
    else
      ++it;
  }
}
}  // namespace

SshState create_ssh_state() {
  auto state = std::make_shared<SshShared>();
  // Non-blocking, so the write in stop_connecting never waits.
  state->stopping = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state->stopping)
    throw std::runtime_error(std::string("cannot make the SSH state's event: ") +
                             std::strerror(errno));
  return state;
}

void stop_connecting(SshShared& state) {
  {
    std::lock_guard hold(state.lock);
    // Set before the event is signalled, so whatever the event wakes already sees it.
    state.closing = true;
  }
  const uint64_t one = 1;
  // Only fails when the counter is full, which leaves it readable as well.
  [[maybe_unused]] auto n = ::write(state.stopping.get(), &one, sizeof one);
}

std::string draw_id(SshManager& manager, std::string_view prefix) {
  // With prefix "s" and next_id at 4, this gives "s5".
  return std::string(prefix) + std::to_string(++manager.next_id);
}

Result<std::shared_ptr<Connection>> get_client(SshShared& state, const std::string& session_id) {
  std::lock_guard hold(state.lock);
  auto it = state.manager.sessions.find(session_id);
  if (it == state.manager.sessions.end()) return fail("Session not found: " + session_id);
  return it->second;
}

std::vector<std::string> shells_of(const SshManager& manager, const std::string& session_id) {
  std::vector<std::string> ids;
  for (const auto& [id, shell] : manager.shells)
    if (shell.session_id == session_id) ids.push_back(id);
  return ids;
}

Removed remove_connection(SshManager& manager, const std::string& session_id) {
  Removed removed;
  if (auto it = manager.sessions.find(session_id); it != manager.sessions.end()) {
    removed.connection = std::move(it->second);
    manager.sessions.erase(it);
  }
  // The ids are gathered first, so erasing from shells cannot disturb the search; each id came
  // from the map, so the find below succeeds.
  for (const auto& id : shells_of(manager, session_id)) {
    auto it = manager.shells.find(id);
    removed.shells.push_back(std::move(it->second));
    manager.shells.erase(it);
  }
  erase_session_keys(manager.channel_shells, session_id);
  erase_session_keys(manager.pending_utf8, session_id);
  return removed;
}

void close_all(SshShared& state) {
  SshManager closed;  // let go of after the lock
  {
    std::lock_guard hold(state.lock);
    closed.sessions.swap(state.manager.sessions);
    closed.shells.swap(state.manager.shells);
    closed.channel_shells.swap(state.manager.channel_shells);
    closed.pending_utf8.swap(state.manager.pending_utf8);
    // The shared maps are left empty under the lock; the connections in `closed` are destroyed at
    // return, outside it.
    ++state.manager.generation;
  }
  for (auto& [id, connection] : closed.sessions) {
    // Handed over, not waited for: the job keeps the connection until the
    // message has gone out.
    connection->post([c = connection](Protocol& p) { p.disconnect("Disconnected by user"); });
  }
}

void shut_down(SshShared& state) {
  stop_connecting(state);
  std::vector<Removed> open;  // let go of after the lock
  {
    std::lock_guard hold(state.lock);
    std::vector<std::string> ids;
    // Ids are copied out first, since remove_connection erases from sessions while this loop would
    // iterate it.
    for (const auto& [id, connection] : state.manager.sessions) ids.push_back(id);
    for (const auto& id : ids) open.push_back(remove_connection(state.manager, id));
  }
  for (auto& removed : open)
    removed.connection->post([](Protocol& p) { p.disconnect("Disconnected by user"); });
  open.clear();
  // A connect still under way has been told to give up: its thread ends at once.
  state.threads.join_all();
}

}  // namespace plovrin::ssh
