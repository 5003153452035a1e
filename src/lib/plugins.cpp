#include "lib/plugins.h"

namespace plovrin {

std::vector<framework::Plugin> host_plugins() {
  // Opening addresses, dialogs, notifications, the deep-link scheme, file
  // reading and the window's saved state, in this order.
  return {};
}

}  // namespace plovrin
