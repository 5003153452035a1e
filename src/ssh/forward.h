#pragma once
// Remote port forwards of one connection: the server listens on its own
// loopback, and every connection made to that port there reaches a socket on
// this machine through the SSH connection: the relay's hook socket (which
// serves hook posts alone), or a TCP address on loopback. This is how agents
// on a server post to the hook relay beside the application with the relay's
// own address ("http://127.0.0.1:8787/notifyHook").
//
// Everything here runs on the connection's protocol thread with the session
// held, and nothing waits: the listen request advances as the server answers,
// and each forwarded connection is pumped both ways as the channel's window
// and the local socket allow, through buffers of a fixed size. Any user of
// the server can connect to the port, so what they can hold is bounded: a
// connection on which nothing moves for a few seconds is cut, as is one that
// outlives a hook post by far; a new one beyond the most open at once takes
// the place of the one idle longest; and while all of them hold more than a
// fixed total (ours and what libssh keeps for them), the fullest are cut.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "common/result.h"
#include "framework/fd.h"

namespace plovrin::ssh {

// Where forwarded connections go: a TCP address on this machine's loopback,
// or a Unix socket in a directory private to this user.
struct LoopbackTarget {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;  // "127.0.0.1:8787", or the socket's path
};

// Only loopback is accepted, so that the page cannot have the application open
// connections elsewhere: an IPv4 address in 127.0.0.0/8, "::1", or
// "localhost" (taken as 127.0.0.1, without asking the resolver).
Result<LoopbackTarget> loopback_target(const std::string& host, uint16_t port);

// The relay's hook socket, $XDG_RUNTIME_DIR/plovrin-relay/hooks.sock, where
// the relay serves hook posts and nothing else. Each connection checks that
// its directory is this user's alone (no one else can have put it there).
Result<LoopbackTarget> relay_hook_socket();

// The server's answer to a listen request. Not listening: the server refused,
// which it does alike when the port is taken there and when it does not allow
// forwarding; the protocol does not say which.
struct ForwardAnswer {
  bool listening = false;
};

class Forwards {
 public:
  explicit Forwards(ssh_session session);
  ~Forwards();
  Forwards(const Forwards&) = delete;
  Forwards& operator=(const Forwards&) = delete;

  // Readable while a forwarded connection's local socket wants service: the
  // protocol loop waits on it beside the session's socket.
  int fd() const { return epoll_.get(); }

  // Asks the server to listen on 127.0.0.1:`remote_port` and to send each
  // connection there to `target`. A port this connection listens on already
  // takes the new target and answers at once.
  void listen(uint16_t remote_port, LoopbackTarget target,
              std::function<void(Result<ForwardAnswer>)> answered);

  // Advances the listen request, takes the server's new connections and
  // moves what each side has for the other.
  void work();

  // libssh keeps one global request at a time, and the keep-alive probe is
  // one too. While a listen request is out the probe waits; after a probe,
  // libssh's slot is cleared (its answer taken) before the next listen
  // request goes out.
  bool requesting() const { return request_sent_; }
  void probe_sent() { probe_unlooked_ = true; }

  // The connection ends: answers what is waiting with `why`, closes every
  // forwarded connection, and lets go of their channels (before libssh frees
  // them with the session).
  void end(const std::string& why);

 private:
  struct Request {
    uint16_t port = 0;
    LoopbackTarget target;
    std::function<void(Result<ForwardAnswer>)> answered;
  };
  struct Listener {
    uint16_t port = 0;
    LoopbackTarget target;
  };
  using Clock = std::chrono::steady_clock;
  // One forwarded connection: the server's channel and our socket to the target.
  struct Pipe {
    ssh_channel channel = nullptr;
    Fd fd;
    bool connecting = true;
    std::string inbound;        // from the server, not yet written to the socket
    std::string outbound;       // from the socket, not yet sent on the channel
    bool local_eof = false;     // the target has shut its sending side (or failed)
    bool local_shut = false;    // no more is written to the target
    bool eof_sent = false;      // the channel's end of file went to the server
    bool failed = false;        // the target could not be reached
    uint32_t watched = 0;       // epoll events asked for
    std::string local_address;  // of our socket to the target, as the server names it
    uint16_t local_port = 0;
    uint16_t target_port = 0;
    ssh_channel_callbacks_struct callbacks{};
    bool poked = false;                   // the server sent something since it was last served
    Clock::time_point opened{}, moved{};  // when a byte last went either way
    size_t held = 0;                      // what libssh keeps for the channel beyond `inbound`
    size_t buffered() const { return inbound.size() + outbound.size() + held; }
  };

  static int on_data(ssh_session, ssh_channel, void*, uint32_t, int, void* user);
  static void on_news(ssh_session, ssh_channel, void* user);
  void advance_request();
  void answer_front(Result<ForwardAnswer> answer);
  void accept();
  void open_pipe(ssh_channel channel, const LoopbackTarget& target);
  bool ours(const char* origin, int origin_port, int port) const;
  void pump(Pipe& pipe);
  bool done(Pipe& pipe);
  void watch(Pipe& pipe);
  void release(Pipe& pipe);
  void cut_stale(Clock::time_point now);
  void make_room();

  ssh_session session_;
  Fd epoll_;
  std::deque<Request> requests_;
  bool request_sent_ = false;
  std::chrono::steady_clock::time_point request_deadline_{};
  bool probe_unlooked_ = false;
  std::vector<Listener> listeners_;
  std::list<Pipe> pipes_;
  bool ended_ = false;
  std::string end_reason_;
  bool asked_ = false;  // a listen request was made on this connection
  // The server is this machine (the connection's two ends have one address):
  // a connection it forwards from one of our own sockets is then one of ours
  // come back, as when the target is the forwarded port itself.
  bool same_machine_ = false;
};

}  // namespace plovrin::ssh
