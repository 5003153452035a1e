#include "local/manager.h"

namespace plovrin::local {

LocalSession::LocalSession(Fd master_fd, std::shared_ptr<Child> child_process,
                           std::shared_ptr<Latch> hangup_latch, std::shared_ptr<ReadWake> reader)
    : master(std::move(master_fd)),
      child(std::move(child_process)),
      hangup(std::move(hangup_latch)),
      wake(std::move(reader)),
      writer(master.get(), hangup) {}

LocalSession::~LocalSession() {
  // Never type into the program to end it: an attached tmux client would take
  // a newline and Ctrl-D as keystrokes for the pane.
  hangup->raise();
  child->hang_up();
  // The reader lets go of its handle too, so the terminal really closes.
  wake->interrupt();
  // The writer (declared last) is joined first, then the master closes.
}

LocalState create_local_state() { return std::make_shared<LocalShared>(); }

void shut_down(LocalShared& state) {
  std::map<std::string, std::shared_ptr<LocalSession>> sessions;
  {
    std::lock_guard hold(state.lock);
    sessions.swap(state.manager.sessions);
  }
  sessions.clear();
  state.readers.stop_all();
}

std::shared_ptr<LocalSession> find_session(LocalShared& state, const std::string& id) {
  std::lock_guard hold(state.lock);
  auto it = state.manager.sessions.find(id);
  return it == state.manager.sessions.end() ? nullptr : it->second;
}

void close_all(LocalShared& state) {
  std::map<std::string, std::shared_ptr<LocalSession>> closed;  // released after the lock
  {
    std::lock_guard hold(state.lock);
    closed.swap(state.manager.sessions);
    ++state.manager.generation;
  }
}

}  // namespace plovrin::local
