#pragma once
// All state of the local terminal sessions: the registered sessions and the
// counter their ids come from, behind the manager lock.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/fd.h"
#include "local/latch.h"
#include "local/pty.h"
#include "local/reader.h"
#include "local/writer.h"

namespace plovrin::local {

// One registered session: its terminal's master (input and size) and its child.
// Releasing it hangs the child up: SIGHUP to its process group, then the
// master closes, and its reader stops and lets go of its own handle.
struct LocalSession {
  LocalSession(Fd master, std::shared_ptr<Child> child, std::shared_ptr<Latch> hangup,
               std::shared_ptr<ReadWake> wake);
  ~LocalSession();

  Fd master;
  std::shared_ptr<Child> child;
  std::shared_ptr<Latch> hangup;  // shared with the reader and the writer
  std::shared_ptr<ReadWake> wake;
  PtyWriter writer;  // keeps the order of writes and resizes itself
};

struct LocalManager {
  std::map<std::string, std::shared_ptr<LocalSession>> sessions;
  uint64_t next_id = 0;  // number of the last "local-N" handed out
  // Raised by `close_all`: a spawn that began under an older value belongs to
  // a page that is gone, and is not registered.
  uint64_t generation = 0;
};

struct LocalShared {
  Readers readers;  // joined last: sessions are hung up first
  std::mutex lock;
  LocalManager manager;
};

using LocalState = std::shared_ptr<LocalShared>;

LocalState create_local_state();

// At the end of the application, once no call runs any more: hangs up every
// session and joins every reader, so that nothing emits afterwards.
void shut_down(LocalShared& state);

// The registered session `id`, found under the manager lock; null when unknown.
std::shared_ptr<LocalSession> find_session(LocalShared& state, const std::string& id);

// Hangs up every session, as `local_disconnect` does but without events: the
// page that opened them is gone. A session a command still uses is released
// when that command is done.
void close_all(LocalShared& state);

}  // namespace plovrin::local
