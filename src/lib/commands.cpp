// The command table: name, where it runs, the handler and the keys of its
// decoded arguments (in order), and for writes and resizes the key of the
// target whose calls must keep their order. Injected inputs (the host, a
// manager) are the handler's leading parameters.
#include "lib/commands.h"

#include <vector>

// ssh commands
// local commands
// keychain and image commands

namespace plovrin {

namespace {
template <class... K>
constexpr std::array<std::string_view, sizeof...(K)> keys(K... k) {
  return {std::string_view(k)...};
}
constexpr auto main_thread = Runs::main_thread;
constexpr auto task = Runs::task;
}  // namespace

std::span<const Command> command_table() {
  static const std::vector<Command> table = {
      // clang-format off
      // ---- ssh ----
      // ---- local ----
      // ---- tmux (main thread) ----
      // ---- keychain and image ----
      // clang-format on
  };
  return table;
}

}  // namespace plovrin
