#pragma once
// All state of the local terminal sessions: the registered sessions and the
// counter their ids come from, behind the manager lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace plovrin::local {

struct LocalManager {
  uint64_t next_id = 0;  // number of the last "local-N" handed out
};

struct LocalShared {
  std::mutex lock;
  LocalManager manager;
};

using LocalState = std::shared_ptr<LocalShared>;

LocalState create_local_state();

}  // namespace plovrin::local
