// plovrin-relay: receives Claude Code hook events and streams them to the
// application of the user who owns the hook token.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <memory>
#include <vector>

#include "listeners.h"
#include "worker.h"

namespace {

int die(const std::string& message) {
  std::fprintf(stderr, "plovrin-relay: %s\n", message.c_str());
  return 1;
}

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

// One relay per data directory: two would race on the same rate limits and
// streams would miss the other's events.
struct DirLock {
  int fd = -1;
  ~DirLock() {
    if (fd >= 0) ::close(fd);
  }
};

// Descriptors the relay needs besides its connections: standard streams, the
// lock, the database and its log, and per thread a listener and a wake-up.
constexpr rlim_t kReservedDescriptors = 48;

// Never accept more connections than there are descriptors for: a relay that
// runs out cannot even accept the clients that would bring it back.
void fit_to_descriptor_limit(relay::ConnectionLimits& limits) {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) return;
  rlim_t room = nofile.rlim_cur > kReservedDescriptors * 2 ? nofile.rlim_cur - kReservedDescriptors
                                                           : nofile.rlim_cur / 2;
  if (static_cast<rlim_t>(limits.max_connections) <= room) return;
  limits.max_connections = static_cast<int>(room);
  std::fprintf(stderr, "plovrin-relay: the open-file limit (%llu) allows %d connections\n",
               static_cast<unsigned long long>(nofile.rlim_cur), limits.max_connections);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = relay::parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "plovrin-relay: %s\n%s", options.error().c_str(), relay::kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(relay::kUsage, stdout);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The database holds hook tokens: nothing the relay creates is for other users.
  ::umask(077);

  const auto& dir = options->data_dir;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return die("cannot create data directory " + dir.string() + ": " + g_strerror(errno));
  DirLock lock{::open((dir / "relay.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0)
    return die("another relay is already using " + dir.string());

  auto id_tokens = relay::IdTokens::load_or_create(dir / "id-token.key");
  if (!id_tokens) return die(id_tokens.error());
  auto store = relay::Store::open(dir / "relay.db", options->retention);
  if (!store) return die(store.error());

  fit_to_descriptor_limit(options->limits);
  auto listeners = relay::open_listeners(options->listen, options->port, options->threads);
  if (!listeners) return die(listeners.error());

  std::unique_ptr<relay::HookSocket> hook_socket;
  if (!options->hook_socket.empty()) {
    auto opened = relay::open_hook_socket(options->hook_socket);
    if (!opened) return die(opened.error());
    hook_socket = std::move(*opened);
  } else {
    std::fprintf(stderr,
                 "plovrin-relay: no hook socket (see --hook-socket): servers' forwards "
                 "cannot reach this relay\n");
  }

  relay::Relay relay(*options, **store, *id_tokens);
  std::vector<std::unique_ptr<relay::Worker>> workers;
  for (auto& socket : listeners->sockets) {
    workers.push_back(std::make_unique<relay::Worker>(relay, socket.get()));
    if (!workers.back()->error().empty()) return die(workers.back()->error());
  }
  // What arrives through a server's forward may only post hook events.
  if (hook_socket) {
    workers.push_back(std::make_unique<relay::Worker>(relay, hook_socket->socket.get(), true));
    if (!workers.back()->error().empty()) return die(workers.back()->error());
  }

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_signal_add(SIGTERM, quit, loop);
  std::printf("listening on %s\n", listeners->url.c_str());
  if (hook_socket) std::printf("hook posts on %s\n", hook_socket->path.c_str());
  std::fflush(stdout);
  g_main_loop_run(loop);

  // Events already accepted are stored before the threads that would answer
  // for them go away.
  relay.writer.stop();
  workers.clear();
  return 0;
}
