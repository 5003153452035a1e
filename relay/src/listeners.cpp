#include "listeners.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace relay {
namespace {

// Plain sockets calls: g_socket_bind() clears SO_REUSEPORT on stream sockets.
Result<SocketHandle> bind_socket(GInetAddress* address, int port, bool share) {
  g_autoptr(GSocketAddress) where = g_inet_socket_address_new(address, static_cast<guint16>(port));
  sockaddr_storage native{};
  if (!g_socket_address_to_native(where, &native, sizeof native, nullptr))
    return fail("unusable address");
  int fd = ::socket(native.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(g_strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (share) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&native), g_socket_address_get_native_size(where)) !=
      0) {
    std::string why = g_strerror(errno);
    ::close(fd);
    return fail(why);
  }
  g_autoptr(GError) error = nullptr;
  SocketHandle s(g_socket_new_from_fd(fd, &error));
  if (!s) {
    ::close(fd);
    return fail(error->message);
  }
  return s;
}

}  // namespace

Result<Listeners> open_listeners(const std::string& address_text, int port, int count) {
  g_autoptr(GInetAddress) address = g_inet_address_new_from_string(address_text.c_str());
  if (!address)
    return fail("--listen wants an IP address such as 127.0.0.1 or ::1, got '" + address_text +
                "'");
  std::string host =
      address_text.find(':') != std::string::npos ? "[" + address_text + "]" : address_text;
  auto failed = [&](int p, const std::string& why) {
    return fail("cannot listen on " + host + ":" + std::to_string(p) + ": " + why);
  };
  // Sockets that share a port let any later one join them, another relay
  // too; a plain bind first makes sure the port is not taken already.
  if (port != 0) {
    auto probe = bind_socket(address, port, false);
    if (!probe) return failed(port, probe.error());
  }
  Listeners out;
  for (int i = 0; i < count; ++i) {
    auto s = bind_socket(address, port, true);
    if (!s) return failed(port, s.error());
    g_autoptr(GError) error = nullptr;
    g_socket_set_listen_backlog(s->get(), 1024);
    if (!g_socket_listen(s->get(), &error)) return failed(port, error->message);
    if (port == 0) {
      g_autoptr(GSocketAddress) local = g_socket_get_local_address(s->get(), &error);
      if (!local) return failed(port, error->message);
      port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
    }
    out.sockets.push_back(std::move(*s));
  }
  out.url = "http://" + host + ":" + std::to_string(port);
  return out;
}

}  // namespace relay
