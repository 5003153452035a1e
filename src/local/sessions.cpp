/*
 * Carries out the local session commands on the shared state. `spawn` opens a terminal, duplicates
 * its master for the reader and makes a hang-up latch. It then files the session under the state
 * lock, but only if the manager's generation is the one read before the slow start; after that it
 * reports "connected" and starts the reader. `send`, `send_key` and `resize` find the session and
 * go through its writer. `disconnect` takes the session out of the map under the lock and releases
 * it after.
 */
#include "local/sessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "common/events.h"
#include "local/os_error.h"

namespace plovrin::local {

namespace {

constexpr char ESC[] = "\x1b";

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};
// The lookup is exact and case-sensitive, so "up" matches nothing and `key_bytes` sends the two
// letters "up" as they are.
constexpr std::array<NamedKey, 12> kNamedKeys = {{
    {"Up", "\x1b[A"},
    {"Down", "\x1b[B"},
    {"Right", "\x1b[C"},
    {"Left", "\x1b[D"},
    {"Enter", "\r"},
    {"Tab", "\t"},
    {"Escape", ESC},
    {"Backspace", "\x7f"},
    {"C-c", "\x03"},
    {"C-d", "\x04"},
    {"C-z", "\x1a"},
    {"C-l", "\x0c"},
}};

void emit_status(Host& host, const std::string& id, const char* status, const char* message) {
  host.emit("ssh-status", SshStatusEvent{id, std::nullopt, status, message}.to_json());
}

Error not_found(const std::string& id) { return fail("Session not found: " + id); }

}  // namespace

std::string_view key_bytes(std::string_view key) {
  for (const auto& named : kNamedKeys) {
    if (named.name == key) return named.bytes;
  }
  return key;
}

Result<std::string> spawn(Host& host, const LocalState& state,
                          std::optional<std::vector<std::string>> command) {
  // The generation is read before the terminal starts, and the lock is not held during
  // `spawn_pty`. A change seen at the second read means the page was closed in between.
  uint64_t generation;
  {
    std::lock_guard hold(state->lock);
    generation = state->manager.generation;
  }
  auto pty = spawn_pty(command.value_or(std::vector<std::string>{}), kSpawnRows, kSpawnCols);
  if (!pty) return fail(pty.error());
  // The reader's own handle on the master, so either side can let go first.
  Fd reader_fd(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader_fd) {
    // errno is saved before `kill_and_reap`, whose system calls could overwrite it.
    std::string cause = os_error(errno);
    // The child has no session yet, so nothing else would end it; it is killed here rather than
    // left running.
    pty->child->kill_and_reap();
    return fail("Failed to clone reader: " + cause);
  }
  auto hangup = std::make_shared<Latch>();
  // A latch whose descriptor is below zero could not be created; the reader would have nothing to
  // wait on for a hang-up.
  if (hangup->fd() < 0) {
    std::string cause = os_error(errno);
    pty->child->kill_and_reap();
    return fail("Failed to take writer: " + cause);
  }
  auto child = pty->child;
  auto wake = std::make_shared<ReadWake>();
  auto session = std::make_shared<LocalSession>(std::move(pty->master), child, hangup, wake);

  std::string id;
  {
    std::lock_guard hold(state->lock);
    if (state->manager.generation == generation) {
      // The counter is pre-incremented: with `next_id` at 4, this session becomes "local-5" and
      // the counter is left at 5.
      id = "local-" + std::to_string(++state->manager.next_id);
      state->manager.sessions.emplace(id, std::move(session));
    }
  }
  if (id.empty()) {
    // The page that asked is gone (close_all): nobody would use it.
    session.reset();
    child->kill_and_reap();
    return fail("Failed to spawn: the page was reloaded");
  }
  // This is sent before the reader starts, so "connected" always comes before any output or before
  // the reader's "disconnected".
  emit_status(host, id, "connected", "Local shell started");
  state->readers.start(host, id, std::move(reader_fd), std::move(hangup), std::move(wake),
                       std::move(child));
  return id;
}

Result<void> send(const LocalState& state, std::string session_id, std::string data) {
  auto session = find_session(*state, session_id);
  if (!session) return not_found(session_id);
  return session->writer.write(data);
}

Result<void> send_key(const LocalState& state, std::string session_id, std::string key) {
  auto session = find_session(*state, session_id);
  if (!session) return not_found(session_id);
  return session->writer.write(key_bytes(key));
}

Result<void> resize(const LocalState& state, std::string session_id, uint16_t cols, uint16_t rows) {
  auto session = find_session(*state, session_id);
  if (!session) return not_found(session_id);
  return session->writer.resize(rows, cols);
}

Result<void> disconnect(Host& host, const LocalState& state, std::string session_id) {
  std::shared_ptr<LocalSession> removed;
  {
    std::lock_guard hold(state->lock);
    auto it = state->manager.sessions.find(session_id);
    // An unknown or already removed id counts as success, so a second disconnect does nothing.
    if (it == state->manager.sessions.end()) return {};
    removed = std::move(it->second);
    state->manager.sessions.erase(it);
    emit_status(host, session_id, "disconnected", "Disconnected by user");
  }
  // Released here, outside the lock (or later by a command still using it).
  removed.reset();
  return {};
}

}  // namespace plovrin::local
