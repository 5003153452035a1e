#include "ssh/manager.h"

namespace plovrin::ssh {

SshState create_ssh_state() { return std::make_shared<SshShared>(); }

std::string draw_id(SshManager& manager, std::string_view prefix) {
  return std::string(prefix) + std::to_string(++manager.next_id);
}

}  // namespace plovrin::ssh
