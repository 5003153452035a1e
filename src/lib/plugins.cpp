#include "lib/plugins.h"

#include "framework/plugins/plugins.h"

namespace plovrin {

std::vector<framework::Plugin> host_plugins() {
  using namespace framework;
  // Opening addresses, dialogs, notifications, the deep-link scheme and file
  // reading, in this order (the window's saved state is the host's own); then
  // the window's operations, its context menus, its file drops and the
  // clipboard's image.
  return {shell_plugin(),  dialog_plugin(), notification_plugin(), deep_link_plugin(), fs_plugin(),
          window_plugin(), menu_plugin(),   drag_drop_plugin(),    clipboard_plugin()};
}

}  // namespace plovrin
