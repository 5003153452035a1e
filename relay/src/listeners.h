#pragma once
// Listening sockets for the serving threads: one per thread on the same
// address and port, so the kernel spreads connections across them.
#include <gio/gio.h>

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "result.h"

namespace relay {

struct UnrefObject {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using SocketHandle = std::unique_ptr<GSocket, UnrefObject>;

struct Listeners {
  std::vector<SocketHandle> sockets;
  std::string url;  // http://ADDR:PORT with the port actually bound
};

Result<Listeners> open_listeners(const std::string& address, int port, int count);

// A listening Unix socket at `path`, in a directory only this user can enter
// (made when missing): only the user's own programs, the application's
// forwards among them, can connect. A socket left by a relay that is gone is
// replaced; one that a running relay serves is not.
struct HookSocket {
  SocketHandle socket;
  std::filesystem::path path;
  ino_t inode = 0;
  ~HookSocket();  // removes the socket file, while it is still ours
  HookSocket() = default;
  HookSocket(HookSocket&&) = default;
  HookSocket& operator=(HookSocket&&) = default;
};
Result<std::unique_ptr<HookSocket>> open_hook_socket(const std::filesystem::path& path);

}  // namespace relay
