#include "local/manager.h"

namespace plovrin::local {

LocalState create_local_state() { return std::make_shared<LocalShared>(); }

}  // namespace plovrin::local
