#pragma once
// The end of the application, before the host goes: every thread the
// commands started that could still use the host is ended and joined.
#include "local/manager.h"
#include "ssh/manager.h"

namespace plovrin {

// Once no call comes or runs any more (the dispatcher is joined): closes the
// SSH connections and joins their threads, hangs up the local sessions and
// joins their readers. Their last events are given to the host before it returns.
void end_sessions(ssh::SshShared& ssh, local::LocalShared& local);

}  // namespace plovrin
