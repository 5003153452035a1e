/*
 * Ends the SSH connections first, then the local sessions, each through its shut_down.
 */
#include "lib/shutdown.h"

namespace plovrin {

void end_sessions(ssh::SshShared& ssh, local::LocalShared& local) {
  ssh::shut_down(ssh);
  local::shut_down(local);
}

}  // namespace plovrin
