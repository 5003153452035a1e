// Remote port forwards: the listen request, the server's forwarded
// connections, and the pump between each of them and its local socket.
#include "ssh/forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ssh/commands.h"
#include "ssh/connection.h"
#include "ssh/trace.h"

namespace plovrin::ssh {

namespace {

// The server binds this address; the hooks snippet posts to it.
constexpr const char* kListenAddress = "127.0.0.1";
// What one forwarded connection holds per direction, beyond libssh's channel
// window (which the server respects) and the socket's own buffers.
constexpr size_t kPipeBuffer = size_t{64} << 10;
// Forwarded connections open at once; a further one takes the place of the
// one idle longest.
constexpr size_t kMaxPipes = 256;
// A hook post crosses in milliseconds: a connection on which nothing moved
// for this long (a client that sends nothing, or reads nothing) is cut, and
// so is one open for longer than any post takes.
constexpr auto kIdleCut = std::chrono::seconds(5);
constexpr auto kLifetime = std::chrono::seconds(30);
// What all forwarded connections hold at once, ours and libssh's together;
// past it the fullest are cut.
constexpr size_t kTotalBuffered = size_t{8} << 20;
// Requests waiting for their turn, and ports listened on, per connection.
constexpr size_t kMaxRequests = 8;
constexpr size_t kMaxListeners = 8;
// A listen request the server has not answered by then has failed.
constexpr auto kRequestTimeout = std::chrono::seconds(15);
constexpr size_t kIoChunk = size_t{16} << 10;
// Passes over the forwarded connections in one round of the loop, at most.
constexpr int kRounds = 4;

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

Result<LoopbackTarget> loopback_target(const std::string& host, uint16_t port) {
  if (port == 0) return fail("The relay's port must be between 1 and 65535");
  LoopbackTarget target;
  const std::string name = host == "localhost" ? "127.0.0.1" : host;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127)
      return fail("Forwarding goes only to this machine's loopback, not to " + host);
    auto* a = reinterpret_cast<sockaddr_in*>(&target.address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr = v4;
    target.length = sizeof(sockaddr_in);
    target.text = name + ":" + std::to_string(port);
  } else if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6))
      return fail("Forwarding goes only to this machine's loopback, not to " + host);
    auto* a = reinterpret_cast<sockaddr_in6*>(&target.address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = v6;
    target.length = sizeof(sockaddr_in6);
    target.text = "[::1]:" + std::to_string(port);
  } else {
    return fail("Forwarding goes only to this machine's loopback, not to " + host);
  }
  return target;
}

Result<LoopbackTarget> relay_hook_socket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/')
    return fail("XDG_RUNTIME_DIR is not set: the relay's hook socket cannot be found");
  const std::string path = std::string(runtime) + "/plovrin-relay/hooks.sock";
  LoopbackTarget target;
  auto* a = reinterpret_cast<sockaddr_un*>(&target.address);
  if (path.size() >= sizeof a->sun_path) return fail("The relay's hook socket path is too long");
  a->sun_family = AF_UNIX;
  path.copy(a->sun_path, path.size());
  target.length = sizeof(sockaddr_un);
  target.text = path;
  return target;
}

Forwards::Forwards(ssh_session session) : session_(session), epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

Forwards::~Forwards() = default;

void Forwards::listen(uint16_t remote_port, LoopbackTarget target,
                      std::function<void(Result<ForwardAnswer>)> answered) {
  if (ended_) return answered(fail(end_reason_));
  if (requests_.size() >= kMaxRequests)
    return answered(fail("Too many forwarding requests are waiting on this connection"));
  sockaddr_storage near{}, far{};
  socklen_t near_length = sizeof near, far_length = sizeof far;
  const int fd = ssh_get_fd(session_);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&near), &near_length) == 0 &&
      getpeername(fd, reinterpret_cast<sockaddr*>(&far), &far_length) == 0 &&
      near.ss_family == far.ss_family) {
    if (near.ss_family == AF_INET)
      same_machine_ = reinterpret_cast<sockaddr_in*>(&near)->sin_addr.s_addr ==
                      reinterpret_cast<sockaddr_in*>(&far)->sin_addr.s_addr;
    else if (near.ss_family == AF_INET6)
      same_machine_ = IN6_ARE_ADDR_EQUAL(&reinterpret_cast<sockaddr_in6*>(&near)->sin6_addr,
                                         &reinterpret_cast<sockaddr_in6*>(&far)->sin6_addr);
  }
  asked_ = true;
  requests_.push_back(Request{remote_port, std::move(target), std::move(answered)});
  advance_request();
}

void Forwards::answer_front(Result<ForwardAnswer> answer) {
  auto answered = std::move(requests_.front().answered);
  requests_.pop_front();
  request_sent_ = false;
  answered(std::move(answer));
}

void Forwards::advance_request() {
  while (!requests_.empty() && !ended_) {
    Request& front = requests_.front();
    auto known = std::find_if(listeners_.begin(), listeners_.end(),
                              [&](const Listener& l) { return l.port == front.port; });
    if (!request_sent_ && known != listeners_.end()) {
      known->target = front.target;
      answer_front(ForwardAnswer{true});
      continue;
    }
    if (!request_sent_ && listeners_.size() >= kMaxListeners) {
      answer_front(fail("This connection forwards too many ports already"));
      continue;
    }
    if (!request_sent_ && probe_unlooked_) {
      // A probe's answer may still sit in libssh's one slot. This call takes
      // it; when the slot was free after all (the probe's own second call
      // took it), it asks to cancel a forward of port 0, which no one has:
      // the refusal is taken on a later round. Either way nothing of ours
      // is out once it has returned something other than "again".
      int rc = ssh_channel_cancel_forward(session_, kListenAddress, 0);
      if (rc == SSH_AGAIN) return;
      probe_unlooked_ = false;
    }
    int rc = ssh_channel_listen_forward(session_, kListenAddress, front.port, nullptr);
    if (rc == SSH_AGAIN) {
      if (!request_sent_) {
        request_sent_ = true;
        request_deadline_ = std::chrono::steady_clock::now() + kRequestTimeout;
        return;
      }
      if (std::chrono::steady_clock::now() < request_deadline_) return;
      // Its late answer is taken by the next global request.
      probe_unlooked_ = true;
      answer_front(fail("The server did not answer the forwarding request"));
      continue;
    }
    if (rc == SSH_OK) {
      trace("[ssh forward] listening on %s:%u for %s\n", kListenAddress, front.port,
            front.target.text.c_str());
      listeners_.push_back(Listener{front.port, front.target});
      answer_front(ForwardAnswer{true});
      continue;
    }
    if (!ssh_is_connected(session_)) {
      answer_front(fail(ssh_get_error(session_)));
      continue;
    }
    trace("[ssh forward] the server refused to listen on %s:%u\n", kListenAddress, front.port);
    answer_front(ForwardAnswer{false});
  }
}

void Forwards::work() {
  if (ended_) return;
  advance_request();
  // Once asked, the server's forwarded connections are taken (and closed if
  // no listener of ours is for them), so that none waits unanswered.
  if (asked_) accept();
  // The epoll descriptor is level-triggered: it is readable only while a
  // socket is ready for what `watch` asked, so serving them all is what
  // quiets it; its events need not be read. Reading one channel can take in
  // the server's packets for another that was served already this round;
  // such a one is served again at once (nothing on the socket would wake the
  // loop for what libssh now holds).
  for (int round = 0; round < kRounds; ++round) {
    for (auto& pipe : pipes_) pipe.poked = false;
    for (auto it = pipes_.begin(); it != pipes_.end();) {
      pump(*it);
      if (done(*it)) {
        release(*it);
        it = pipes_.erase(it);
      } else {
        watch(*it);
        ++it;
      }
    }
    if (std::none_of(pipes_.begin(), pipes_.end(), [](const Pipe& p) { return p.poked; })) break;
  }
  cut_stale(Clock::now());
}

// Runs at least once a second (the protocol loop's longest wait), so a cut
// comes within a second of its time.
void Forwards::cut_stale(Clock::time_point now) {
  size_t total = 0;
  for (auto it = pipes_.begin(); it != pipes_.end();) {
    if (now - it->moved >= kIdleCut || now - it->opened >= kLifetime) {
      trace("[ssh forward] a forwarded connection was cut: %s\n",
            now - it->opened >= kLifetime ? "open too long" : "nothing moved");
      release(*it);
      it = pipes_.erase(it);
      continue;
    }
    total += it->buffered();
    ++it;
  }
  while (total > kTotalBuffered) {
    auto fullest = std::max_element(pipes_.begin(), pipes_.end(), [](const Pipe& a, const Pipe& b) {
      return a.buffered() < b.buffered();
    });
    trace("[ssh forward] a forwarded connection was cut: %zu bytes held\n", fullest->buffered());
    total -= fullest->buffered();
    release(*fullest);
    pipes_.erase(fullest);
  }
}

// A server's user can open connections without end: the newest is served,
// in the place of the one on which nothing has moved for longest.
void Forwards::make_room() {
  if (pipes_.size() < kMaxPipes) return;
  auto idlest = std::min_element(pipes_.begin(), pipes_.end(),
                                 [](const Pipe& a, const Pipe& b) { return a.moved < b.moved; });
  trace("[ssh forward] a forwarded connection gave way to a new one\n");
  release(*idlest);
  pipes_.erase(idlest);
}

// libssh offers all it holds for the stream, oldest first, and keeps what is
// not taken: as much as the buffer has room for is taken here, at once.
// Extended data has no reader here: it is dropped, so that it cannot keep the
// channel's window shut.
int Forwards::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                      void* user) {
  auto* pipe = static_cast<Pipe*>(user);
  pipe->poked = true;
  if (is_stderr || pipe->local_shut || pipe->failed) {
    if (!is_stderr) pipe->held = 0;
    return static_cast<int>(len);
  }
  const size_t room = kPipeBuffer - std::min(kPipeBuffer, pipe->inbound.size());
  const size_t take = std::min(static_cast<size_t>(len), room);
  pipe->inbound.append(static_cast<const char*>(data), take);
  // `len` is all libssh holds for the stream: what is left stays there.
  pipe->held = len - take;
  if (take > 0) pipe->moved = Clock::now();
  return static_cast<int>(take);
}

void Forwards::on_news(ssh_session, ssh_channel, void* user) {
  static_cast<Pipe*>(user)->poked = true;
}

void Forwards::accept() {
  for (;;) {
    int port = 0, origin_port = 0;
    char* origin = nullptr;
    ssh_channel channel = ssh_channel_open_forward_port(session_, 0, &port, &origin, &origin_port);
    const bool loop = channel && ours(origin, origin_port, port);
    if (origin) ssh_string_free_char(origin);
    if (!channel) return;
    auto listener = std::find_if(listeners_.begin(), listeners_.end(),
                                 [&](const Listener& l) { return l.port == port; });
    if (listener == listeners_.end() || loop) {
      trace("[ssh forward] connection to port %d closed: %s\n", port,
            loop ? "it came from the forward itself" : "not forwarded");
      ssh_channel_close(channel);
      ssh_channel_free(channel);
      continue;
    }
    make_room();
    open_pipe(channel, listener->target);
  }
}

void Forwards::open_pipe(ssh_channel channel, const LoopbackTarget& target) {
  Pipe& pipe = pipes_.emplace_back();
  pipe.channel = channel;
  pipe.opened = pipe.moved = Clock::now();
  pipe.callbacks.userdata = &pipe;
  pipe.callbacks.channel_data_function = on_data;
  pipe.callbacks.channel_eof_function = on_news;
  pipe.callbacks.channel_close_function = on_news;
  ssh_callbacks_init(&pipe.callbacks);
  ssh_set_channel_callbacks(channel, &pipe.callbacks);
  if (target.address.ss_family == AF_UNIX) {
    // Whoever can enter the socket's directory could have put a socket of
    // their own there, and would receive the hook tokens.
    const std::string dir = target.text.substr(0, target.text.rfind('/'));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0) {
      trace("[ssh forward] %s is not a directory private to this user\n", dir.c_str());
      pipe.failed = true;
      return;
    }
  }
  pipe.fd.reset(socket(target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!pipe.fd) {
    pipe.failed = true;
    return;
  }
  if (target.address.ss_family == AF_UNIX) {
    // A local socket connects at once or not at all (EAGAIN: its backlog is full).
    if (::connect(pipe.fd.get(), reinterpret_cast<const sockaddr*>(&target.address),
                  target.length) != 0) {
      trace("[ssh forward] the relay's hook socket refused the connection: %s\n", strerror(errno));
      pipe.failed = true;
    } else {
      pipe.connecting = false;
    }
    return;
  }
  if (::connect(pipe.fd.get(), reinterpret_cast<const sockaddr*>(&target.address), target.length) ==
      0) {
    pipe.connecting = false;
  } else if (errno != EINPROGRESS) {
    trace("[ssh forward] %s refused the connection: %s\n", target.text.c_str(), strerror(errno));
    pipe.failed = true;
    return;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(pipe.fd.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    char text[INET6_ADDRSTRLEN] = "";
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) {
      // no address to compare
    } else if (local.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&local);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      pipe.local_port = ntohs(a->sin6_port);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&local);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      pipe.local_port = ntohs(a->sin_port);
    }
    pipe.local_address = text;
  }
  const auto& to = target.address;
  pipe.target_port =
      ntohs(to.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&to)->sin6_port
                                     : reinterpret_cast<const sockaddr_in*>(&to)->sin_port);
}

// Only on this machine can the originator be one of our sockets; elsewhere
// the same address and port are another program's. A connection that loops
// is one of ours to the very port it arrived on: the whole endpoint must
// match, since the system hands the same ephemeral port to connections with
// other destinations (a client of the forward and our socket to its target
// can share a port number).
bool Forwards::ours(const char* origin, int origin_port, int port) const {
  if (!same_machine_ || !origin || origin_port <= 0) return false;
  std::string from = origin;
  if (from.rfind("::ffff:", 0) == 0) from.erase(0, 7);
  return std::any_of(pipes_.begin(), pipes_.end(), [&](const Pipe& p) {
    return p.local_port == origin_port && p.target_port == port && p.local_address == from;
  });
}

void Forwards::pump(Pipe& pipe) {
  if (pipe.failed) return;
  if (pipe.connecting) {
    pollfd p{pipe.fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(pipe.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      trace("[ssh forward] the forward's target refused the connection: %s\n", strerror(error));
      pipe.failed = true;
      return;
    }
    pipe.connecting = false;
  }
  ssh_channel channel = pipe.channel;
  const bool closed = ssh_channel_is_closed(channel) != 0;
  char chunk[kIoChunk];

  // From the server toward the target: what libssh still holds beyond what
  // `on_data` took.
  while (!closed && pipe.inbound.size() < kPipeBuffer) {
    const size_t want = std::min(sizeof chunk, kPipeBuffer - pipe.inbound.size());
    int n = ssh_channel_read_nonblocking(channel, chunk, static_cast<uint32_t>(want), 0);
    if (n <= 0) break;
    pipe.held -= std::min(pipe.held, static_cast<size_t>(n));
    if (!pipe.local_shut) pipe.inbound.append(chunk, static_cast<size_t>(n));
  }
  while (!pipe.inbound.empty() && !pipe.local_shut) {
    ssize_t n = send(pipe.fd.get(), pipe.inbound.data(), pipe.inbound.size(), MSG_NOSIGNAL);
    if (n > 0) {
      pipe.inbound.erase(0, static_cast<size_t>(n));
      pipe.moved = Clock::now();
      continue;
    }
    if (n < 0 && would_block(errno)) break;
    // The target is gone: what the server still sends has nowhere to go.
    pipe.inbound.clear();
    pipe.local_shut = true;
  }
  const bool remote_done = closed || ssh_channel_is_eof(channel) != 0;
  if (remote_done && pipe.inbound.empty() && !pipe.local_shut) {
    shutdown(pipe.fd.get(), SHUT_WR);
    pipe.local_shut = true;
  }

  // From the target toward the server, as the channel's window allows.
  while (!pipe.local_eof && pipe.outbound.size() < kPipeBuffer) {
    const size_t want = std::min(sizeof chunk, kPipeBuffer - pipe.outbound.size());
    ssize_t n = recv(pipe.fd.get(), chunk, want, 0);
    if (n > 0) {
      pipe.outbound.append(chunk, static_cast<size_t>(n));
      pipe.moved = Clock::now();
      continue;
    }
    if (n < 0 && would_block(errno)) break;
    pipe.local_eof = true;  // an end of file, or a reset: what came before still goes
  }
  while (!closed && !pipe.outbound.empty()) {
    uint32_t room = ssh_channel_window_size(channel);
    if (room == 0) break;  // the server's window adjust brings the loop back
    size_t n = std::min({static_cast<size_t>(room), pipe.outbound.size(), kIoChunk});
    int sent = ssh_channel_write(channel, pipe.outbound.data(), static_cast<uint32_t>(n));
    if (sent == SSH_ERROR) {
      pipe.outbound.clear();
      pipe.local_eof = true;
      pipe.eof_sent = true;
      break;
    }
    if (sent <= 0) break;
    pipe.outbound.erase(0, static_cast<size_t>(sent));
    pipe.moved = Clock::now();
  }
  if (pipe.local_eof && pipe.outbound.empty() && !pipe.eof_sent && !closed) {
    ssh_channel_send_eof(channel);
    pipe.eof_sent = true;
  }
}

bool Forwards::done(Pipe& pipe) {
  if (pipe.failed) return true;
  const bool closed = ssh_channel_is_closed(pipe.channel) != 0;
  const bool toward_server = closed || (pipe.local_eof && pipe.outbound.empty() && pipe.eof_sent);
  const bool toward_target = pipe.local_shut;
  return toward_server && toward_target;
}

// Asks epoll only for what the pump would act on, so that a socket that
// cannot be served now (a full buffer, a closed window) does not wake the loop.
void Forwards::watch(Pipe& pipe) {
  uint32_t want = 0;
  if (pipe.connecting) {
    want = EPOLLOUT;
  } else {
    if (!pipe.local_eof && pipe.outbound.size() < kPipeBuffer) want |= EPOLLIN;
    if (!pipe.inbound.empty() && !pipe.local_shut) want |= EPOLLOUT;
  }
  if (want == pipe.watched) return;
  epoll_event event{};
  event.events = want;
  if (want == 0)
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, pipe.fd.get(), nullptr);
  else
    epoll_ctl(epoll_.get(), pipe.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, pipe.fd.get(),
              &event);
  pipe.watched = want;
}

void Forwards::release(Pipe& pipe) {
  if (pipe.fd) {
    if (pipe.watched != 0) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, pipe.fd.get(), nullptr);
    pipe.fd.reset();
  }
  if (pipe.channel) {
    ssh_remove_channel_callbacks(pipe.channel, &pipe.callbacks);
    if (!ssh_channel_is_closed(pipe.channel)) ssh_channel_close(pipe.channel);
    ssh_channel_free(pipe.channel);
    pipe.channel = nullptr;
  }
}

void Forwards::end(const std::string& why) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = why;
  for (auto& pipe : pipes_) release(pipe);
  pipes_.clear();
  listeners_.clear();
  auto waiting = std::move(requests_);
  requests_.clear();
  request_sent_ = false;
  for (auto& request : waiting) request.answered(fail(why));
}

// ---- ssh_forward_relay ----

void forward_relay(Done<Json> done, const SshState& state, const std::string& session_id,
                   uint16_t remote_port, std::optional<std::string> target_host,
                   std::optional<uint16_t> target_port) {
  if (remote_port == 0) return done(fail("The port to listen on must be between 1 and 65535"));
  if (target_host.has_value() != target_port.has_value())
    return done(fail("Give both targetHost and targetPort, or neither (the relay's hook socket)"));
  auto target = target_host ? loopback_target(*target_host, *target_port) : relay_hook_socket();
  if (!target) return done(fail(target.error()));
  auto client = get_client(*state, session_id);
  if (!client) return done(fail(client.error()));
  (*client)->post([done, remote_port, target = std::move(*target)](Protocol& p) mutable {
    guarded(done, [&] {
      Forwards* forwards = p.forwards();
      if (!forwards) return done(fail(p.error()));
      forwards->listen(remote_port, std::move(target),
                       [done, remote_port](Result<ForwardAnswer> answer) {
                         if (!answer) return done(fail(answer.error()));
                         done(Json{{"status", answer->listening ? "forwarding" : "unavailable"},
                                   {"remotePort", remote_port}});
                       });
    });
  });
}

}  // namespace plovrin::ssh
