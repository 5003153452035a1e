// The command table: name, where it runs, the handler and the keys of its
// decoded arguments (in order), and for writes and resizes the target whose
// calls must keep their order. Injected inputs (the host, a manager) are the
// handler's leading parameters.
#include "lib/commands.h"

#include <vector>

// ssh commands
#include "ssh/commands.h"
// local commands
#include "local/sessions.h"
#include "local/tmux.h"
// keychain and image commands
#include "image/files.h"
#include "keychain/keychain.h"

namespace plovrin {

namespace {
template <class... K>
constexpr std::array<std::string_view, sizeof...(K)> keys(K... k) {
  return {std::string_view(k)...};
}
constexpr auto main_thread = Runs::main_thread;
constexpr auto task = Runs::task;
// Targets whose calls keep their order, and the keys that name them.
constexpr Target ssh_shell{"ssh shell", "shellId"};
constexpr Target local_session{"local session", "sessionId"};
}  // namespace

std::span<const Command> command_table() {
  static const std::vector<Command> table = {
      // clang-format off
      // ---- ssh ----
      command("ssh_connect", task, ssh::connect, keys("host", "port", "username", "auth")),
      command("ssh_open_shell", task, ssh::open_shell, keys("sessionId", "cols", "rows", "command", "pty")),
      command("ssh_shell_write", task, ssh::shell_write, keys("shellId", "data"), ssh_shell),
      command("ssh_shell_resize", task, ssh::shell_resize, keys("shellId", "cols", "rows"), ssh_shell),
      command("ssh_shell_close", task, ssh::shell_close, keys("shellId"), ssh_shell),
      command("ssh_exec", task, ssh::exec, keys("sessionId", "command", "stderrLast", "timeoutMs")),
      command("ssh_disconnect", task, ssh::disconnect, keys("sessionId")),
      command("ssh_forward_relay", task, ssh::forward_relay, keys("sessionId", "remotePort", "targetHost", "targetPort")),
      // ---- local ----
      command("local_spawn", task, local::spawn, keys("command")),
      command("local_send", task, local::send, keys("sessionId", "data"), local_session),
      command("local_send_key", task, local::send_key, keys("sessionId", "key"), local_session),
      command("local_resize", task, local::resize, keys("sessionId", "cols", "rows"), local_session),
      command("local_disconnect", task, local::disconnect, keys("sessionId"), local_session),
      // ---- tmux (main thread) ----
      command("tmux_local_list_sessions", main_thread, local::tmux_list_sessions),
      command("tmux_local_list_windows", main_thread, local::tmux_list_windows, keys("sessionName")),
      command("tmux_local_list_activity", main_thread, local::tmux_list_activity),
      command("tmux_local_capture_pane", main_thread, local::tmux_capture_pane, keys("sessionName", "startLine")),
      command("tmux_local_new_window", main_thread, local::tmux_new_window, keys("sessionName")),
      command("tmux_local_rename_session", main_thread, local::tmux_rename_session, keys("oldName", "newName")),
      command("tmux_local_resize_window", main_thread, local::tmux_resize_window, keys("sessionName", "cols", "rows")),
      command("tmux_local_refresh_client", main_thread, local::tmux_refresh_client, keys("sessionName")),
      // ---- keychain and image ----
      command("keychain_get", task, keychain::get, keys("key")),
      command("keychain_save", task, keychain::save, keys("key", "value")),
      command("keychain_delete", task, keychain::remove, keys("key")),
      command("account_secret_get", task, keychain::account_get, keys("key")),
      command("account_secret_save", task, keychain::account_save, keys("key", "value")),
      command("account_secret_delete", task, keychain::account_delete, keys("key")),
      command("save_temp_image", task, image::save_temp_image, keys("data", "extension")),
      command("read_file_base64", task, image::read_file_base64, keys("path")),
      // clang-format on
  };
  return table;
}

}  // namespace plovrin
