/*
 * Opens the relay's listening sockets: `count` TCP sockets on one address and port with
 * SO_REUSEPORT set, and one Unix-domain socket for hook posts. bind_socket does the socket, option
 * and bind work with plain calls and only then wraps the descriptor in a GSocket. open_listeners
 * first binds the port once without sharing to see that it is free, then binds the shared sockets
 * with a 1024 backlog each. open_hook_socket checks its directory's owner and mode before binding,
 * and records the socket file's inode so that HookSocket's destructor removes only the file it
 * made.
 */
#include "listeners.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
  // The length passed is the native size for the address family, not sizeof native.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&native), g_socket_address_get_native_size(where)) !=
      0) {
    std::string why = g_strerror(errno);
    ::close(fd);
    return fail(why);
  }
  g_autoptr(GError) error = nullptr;
  // From here the GSocket owns fd; only when wrapping fails is fd closed by hand.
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
    // The probe is released when this block ends, so the port is free again for the shared binds
    // below.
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
    // With port 0 the first socket gets a port from the kernel, say 41234; port is then set to it,
    // so the remaining sockets bind 41234 too and the URL reports it.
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

namespace relay {

// Removes the file only if it still has the inode this relay recorded; a file put there since, by
// another relay, is left alone.
HookSocket::~HookSocket() {
  struct stat st {};
  if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_ino == inode)
    ::unlink(path.c_str());
}

Result<std::unique_ptr<HookSocket>> open_hook_socket(const std::filesystem::path& path) {
  const std::string where = path.string();
  auto failed = [&](const std::string& why) {
    return fail("cannot serve hook posts on " + where + ": " + why);
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less than sun_path, so the zeroed last byte stays as the terminating NUL.
  if (where.size() >= sizeof address.sun_path) return failed("the path is too long");
  where.copy(address.sun_path, where.size());
  const auto dir = path.parent_path();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return failed(g_strerror(errno));
  // Whoever can enter the directory could put a socket of their own there.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return failed(g_strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return failed(dir.string() + " must be a directory of this user's that others cannot enter");

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(g_strerror(errno));
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if (::lstat(where.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      ::close(fd);
      return failed("something other than a socket is there");
    }
    // A successful connect means a live listener is behind the file.
    if (::connect(fd, raw, sizeof address) == 0) {
      ::close(fd);
      return failed("another relay serves it");
    }
    ::close(fd);
    ::unlink(where.c_str());  // left by a relay that is gone
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(g_strerror(errno));
  }
  if (::bind(fd, raw, sizeof address) != 0 || ::listen(fd, 1024) != 0) {
    std::string why = g_strerror(errno);
    ::close(fd);
    return failed(why);
  }
  auto out = std::make_unique<HookSocket>();
  out->path = path;
  // Recorded right after bind for the destructor's check; if lstat fails, inode stays 0.
  if (::lstat(where.c_str(), &st) == 0) out->inode = st.st_ino;
  g_autoptr(GError) error = nullptr;
  out->socket.reset(g_socket_new_from_fd(fd, &error));
  if (!out->socket) {
    ::close(fd);
    return failed(error->message);
  }
  return out;
}

}  // namespace relay
