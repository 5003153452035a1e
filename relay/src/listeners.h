#pragma once
// Listening sockets for the serving threads: one per thread on the same
// address and port, so the kernel spreads connections across them.
#include <gio/gio.h>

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

}  // namespace relay
