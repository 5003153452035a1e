// plovrin-relay: receives Claude Code hook events and streams them to the
// application of the user who owns the hook token.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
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
  auto store = relay::Store::open(dir / "relay.db");
  if (!store) return die(store.error());

  auto listeners = relay::open_listeners(options->listen, options->port, options->threads);
  if (!listeners) return die(listeners.error());

  relay::Relay relay(*options, **store, *id_tokens);
  std::vector<std::unique_ptr<relay::Worker>> workers;
  for (auto& socket : listeners->sockets) {
    workers.push_back(std::make_unique<relay::Worker>(relay, socket.get()));
    if (!workers.back()->error().empty()) return die(workers.back()->error());
  }

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_signal_add(SIGTERM, quit, loop);
  std::printf("listening on %s\n", listeners->url.c_str());
  std::fflush(stdout);
  g_main_loop_run(loop);

  // Events already accepted are stored before the threads that would answer
  // for them go away.
  relay.writer.stop();
  workers.clear();
  return 0;
}
