// Remote port forwards (ssh_forward_relay) against a real sshd: the server
// listens on its loopback, and what its programs send there reaches a port of
// ours through the SSH connection. The server shares this machine here, so
// the forwarded port and the target differ and nothing else listens on the
// forwarded one; the test through a network namespace of its own
// (ui/src/remote/relayForward.bridge.test.ts) shows that nothing but the
// forward can carry the posts.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "ssh_env.h"

namespace plovrin::testing {
namespace {

// A TCP echo server on 127.0.0.1: each connection gets back what it sends,
// then the echo's end of file once its own has come.
class EchoServer {
 public:
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 256) != 0)
      throw std::runtime_error("echo server: bind");
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (c < 0) return;
        last_peer_port_ = ntohs(peer.sin_port);
        ++accepted_;
        std::thread([c] {
          char buf[8192];
          for (;;) {
            ssize_t r = recv(c, buf, sizeof buf, 0);
            if (r <= 0) break;
            for (ssize_t off = 0; off < r;) {
              ssize_t w = send(c, buf + off, static_cast<size_t>(r - off), MSG_NOSIGNAL);
              if (w <= 0) break;
              off += w;
            }
          }
          shutdown(c, SHUT_WR);
          close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  uint16_t last_peer_port() const { return last_peer_port_; }

 private:
  std::atomic<uint16_t> last_peer_port_{0};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

int open_fds(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A client on the server's side: `count` connections at once to
// 127.0.0.1:port, each sending `size` bytes of its own pattern, shutting its
// sending side and reading the echo to its end. Prints "ok" when every echo
// came back whole, else what went wrong.
std::string echo_clients(uint16_t port, int count, int size) {
  return "python3 - <<'EOF'\n"
         "import socket, threading, sys\n"
         "port, count, size = " +
         std::to_string(port) + ", " + std::to_string(count) + ", " + std::to_string(size) +
         "\n"
         "bad = []\n"
         "def one(i):\n"
         "    data = bytes([(i * 7 + k) % 251 for k in range(251)]) * (size // 251 + 1)\n"
         "    data = data[:size]\n"
         "    try:\n"
         "        s = socket.create_connection(('127.0.0.1', port), timeout=60)\n"
         "        got = bytearray()\n"
         "        def read():\n"
         "            while True:\n"
         "                b = s.recv(65536)\n"
         "                if not b: break\n"
         "                got.extend(b)\n"
         "        r = threading.Thread(target=read); r.start()\n"
         "        s.sendall(data); s.shutdown(socket.SHUT_WR); r.join(); s.close()\n"
         "        if bytes(got) != data: bad.append('%d: %d of %d bytes' % (i, len(got), size))\n"
         "    except Exception as e:\n"
         "        bad.append('%d: %s' % (i, e))\n"
         "ts = [threading.Thread(target=one, args=(i,)) for i in range(count)]\n"
         "[t.start() for t in ts]; [t.join() for t in ts]\n"
         "print('ok' if not bad else ' / '.join(bad[:5]))\n"
         "EOF";
}

// The number a shell command line prints.
int run_count(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  int n = -1;
  if (p) {
    if (fscanf(p, "%d", &n) != 1) n = -1;
    pclose(p);
  }
  return n;
}

// Holds a listening socket on 127.0.0.1:port: the port is taken for sshd too.
struct TakenPort {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  TakenPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { close(fd); }
};

class ForwardTest : public SshTest {
 protected:
  Answer forward(const std::string& session, int remote, const std::string& host, int target) {
    return bridge.call("ssh_forward_relay", {{"sessionId", session},
                                             {"remotePort", remote},
                                             {"targetHost", host},
                                             {"targetPort", target}});
  }
  static Json status(const char* what, int port) {
    return Json{{"status", what}, {"remotePort", port}};
  }
};

TEST_F(ForwardTest, ManyConnectionsAtOnceGoBothWaysWholeAndCloseCleanly) {
  EchoServer echo;
  auto session = connected();
  const int before = open_fds(bridge.pid());
  const uint16_t remote = free_port();
  auto a = forward(session, remote, "127.0.0.1", echo.port());
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, status("forwarding", remote));
  // 48 at once, 600 KB each way: beyond every buffer on the way, so that both
  // directions wait on their window and on their socket in turn.
  auto run = exec(session, echo_clients(remote, 48, 600000));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.value, "ok\n");
  EXPECT_EQ(echo.accepted(), 48);
  // Every forwarded connection let go of its socket; the listener stays.
  for (int i = 0; i < 100 && open_fds(bridge.pid()) > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(open_fds(bridge.pid()), before);
  run = exec(session, echo_clients(remote, 1, 10));
  EXPECT_EQ(run.value, "ok\n");
  // Asked again (a reloaded page): the same listener, answered at once.
  EXPECT_EQ(forward(session, remote, "127.0.0.1", echo.port()).value, status("forwarding", remote));
  // Ending the connection with a forwarded connection open crashes nothing.
  auto hanging =
      bridge.send("ssh_exec", {{"sessionId", session},
                               {"command",
                                "python3 -c \"import socket,time; s=socket.create_connection(('127."
                                "0.0.1'," +
                                    std::to_string(remote) + ")); time.sleep(5)\""}});
  for (int i = 0; i < 100 && echo.accepted() < 50; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(echo.accepted(), 50);
  EXPECT_TRUE(bridge.call("ssh_disconnect", {{"sessionId", session}}).ok);
  bridge.wait(hanging);  // answered (it ended with the connection), not left waiting
}

// Any user of the server can connect to the forwarded port: 300 clients that
// send nothing neither keep a new one from being served nor hold their
// connections for good.
TEST_F(ForwardTest, IdleClientsAreCutAndANewOneIsServedBesideThem) {
  EchoServer echo;
  auto session = connected();
  const uint16_t remote = free_port();
  ASSERT_EQ(forward(session, remote, "127.0.0.1", echo.port()).value, status("forwarding", remote));
  const std::string script =
      "python3 - <<'EOF'\n"
      "import socket, select, time\n"
      "port = " +
      std::to_string(remote) +
      "\n"
      "idle = [socket.create_connection(('127.0.0.1', port)) for _ in range(300)]\n"
      "time.sleep(0.5)\n"
      "s = socket.create_connection(('127.0.0.1', port), timeout=10)\n"
      "s.sendall(b'ping'); s.shutdown(socket.SHUT_WR)\n"
      "got = b''\n"
      "while True:\n"
      "    b = s.recv(100)\n"
      "    if not b: break\n"
      "    got += b\n"
      "print('served' if got == b'ping' else 'not served: %r' % got)\n"
      "t0 = time.time(); closed = set()\n"
      "while len(closed) < len(idle) and time.time() - t0 < 30:\n"
      "    r, _, _ = select.select([c for c in idle if c not in closed], [], [], 0.5)\n"
      "    for c in r:\n"
      "        try: d = c.recv(100)\n"
      "        except OSError: d = b''\n"
      "        if not d: closed.add(c)\n"
      "print('closed', len(closed), 'within', 'seconds' if time.time() - t0 < 10 else 'too long')\n"
      "EOF";
  auto run = exec(session, script);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.value, "served\nclosed 300 within seconds\n");
  // The forward itself goes on.
  EXPECT_EQ(exec(session, echo_clients(remote, 2, 1000)).value, "ok\n");
}

// A target that takes connections and never reads from them.
class DeafServer {
 public:
  DeafServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // (small, so that the kernel does not take in what the target never reads)
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 256) != 0)
      throw std::runtime_error("deaf server: bind");
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~DeafServer() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

long rss_kib(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  long kib = -1;
  char line[256];
  while (f && fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  if (f) fclose(f);
  return kib;
}

// Clients that push much more than a target takes: what the forward holds
// for all of them together stays bounded (ours and libssh's), instead of a
// window's worth and a buffer for each.
TEST_F(ForwardTest, StalledClientsHoldABoundedTotal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under a sanitizer the bridge's memory is the sanitizer's (its quarantine "
                  "keeps what was freed): the bound is checked in the plain build";
#endif
  DeafServer deaf;
  auto session = connected();
  const uint16_t remote = free_port();
  ASSERT_EQ(forward(session, remote, "127.0.0.1", deaf.port()).value, status("forwarding", remote));
  const long before = rss_kib(bridge.pid());
  auto pushing =
      bridge.send("ssh_exec", {{"sessionId", session},
                               {"command",
                                "python3 - <<'EOF'\n"
                                "import socket, threading, time\n"
                                "def push():\n"
                                "    try:\n"
                                "        s = socket.create_connection(('127.0.0.1', " +
                                    std::to_string(remote) +
                                    "))\n"
                                    "        s.sendall(b'x' * (8 << 20))\n"
                                    "    except OSError: pass\n"
                                    "ts = [threading.Thread(target=push) for _ in range(100)]\n"
                                    "[t.start() for t in ts]; [t.join() for t in ts]\n"
                                    "EOF"}});
  long most = before;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    most = std::max(most, rss_kib(bridge.pid()));
  }
  std::printf("bridge RSS %ld KiB before, %ld KiB at most with 100 stalled clients\n", before,
              most);
  // Unbounded, 100 clients at 64 KiB ours and a channel window in libssh
  // each come to well over 100 MiB; bounded, the total's 8 MiB and what the
  // allocator keeps of the pipes cut.
  EXPECT_LT(most - before, 64L << 10);
  bridge.wait(pushing);  // every one was cut, so the clients' sends ended
}

TEST_F(ForwardTest, ATakenPortIsReportedAndTheConnectionGoesOn) {
  EchoServer echo;
  auto session = connected();
  TakenPort taken;
  EXPECT_EQ(forward(session, taken.port, "127.0.0.1", echo.port()).value,
            status("unavailable", taken.port));
  // A free port still works on the same connection afterwards.
  const uint16_t remote = free_port();
  EXPECT_EQ(forward(session, remote, "127.0.0.1", echo.port()).value, status("forwarding", remote));
  EXPECT_EQ(exec(session, echo_clients(remote, 2, 1000)).value, "ok\n");
}

TEST_F(ForwardTest, OnlyLoopbackTargetsAndRealPorts) {
  EchoServer echo;
  auto session = connected();
  const std::string elsewhere = "Forwarding goes only to this machine's loopback, not to ";
  struct Case {
    std::string host;
    int remote, target;
    std::string error;  // empty: accepted
  };
  const uint16_t free = free_port();
  const Case cases[] = {
      {"10.0.0.1", free, echo.port(), elsewhere + "10.0.0.1"},
      {"0.0.0.0", free, echo.port(), elsewhere + "0.0.0.0"},
      {"::", free, echo.port(), elsewhere + "::"},
      {"relay.example.org", free, echo.port(), elsewhere + "relay.example.org"},
      {"127.0.0.1 ", free, echo.port(), elsewhere + "127.0.0.1 "},
      {"", free, echo.port(), elsewhere},
      {"127.0.0.1", free, 0, "The relay's port must be between 1 and 65535"},
      {"127.0.0.1", 0, echo.port(), "The port to listen on must be between 1 and 65535"},
      {"localhost", free, echo.port(), ""},
  };
  for (const auto& c : cases) {
    auto a = forward(session, c.remote, c.host, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << c.host << ": " << a.error;
    } else {
      EXPECT_FALSE(a.ok) << c.host;
      EXPECT_EQ(a.error, c.error);
    }
  }
  EXPECT_EQ(exec(session, echo_clients(free, 1, 100)).value, "ok\n");
  EXPECT_EQ(forward("ssh-99", free, "127.0.0.1", echo.port()).error, "Session not found: ssh-99");
}

TEST_F(ForwardTest, ATargetThatIsNotRunningYetClosesThatConnectionOnly) {
  auto session = connected();
  const uint16_t remote = free_port(), target = free_port();
  EXPECT_EQ(forward(session, remote, "127.0.0.1", target).value, status("forwarding", remote));
  auto refused = exec(session, echo_clients(remote, 1, 100));
  ASSERT_TRUE(refused.ok);
  EXPECT_NE(refused.value, "ok\n");
  // The target comes up later: the same forward reaches it.
  EchoServer echo;
  EXPECT_EQ(forward(session, remote, "127.0.0.1", echo.port()).value, status("forwarding", remote));
  EXPECT_EQ(exec(session, echo_clients(remote, 3, 5000)).value, "ok\n");
}

// The server is this machine here, so a forward whose target is the
// forwarded port itself would bring each of its own connections back to
// itself, over and over: one is closed at once.
TEST_F(ForwardTest, AForwardOntoItselfClosesTheConnectionInsteadOfLooping) {
  auto session = connected();
  const int before = open_fds(bridge.pid());
  const uint16_t remote = free_port();
  EXPECT_EQ(forward(session, remote, "127.0.0.1", remote).value, status("forwarding", remote));
  auto run = exec(session,
                  "python3 - <<'EOF'\n"
                  "import socket\n"
                  "s = socket.create_connection(('127.0.0.1', " +
                      std::to_string(remote) +
                      "), timeout=10)\n"
                      "s.sendall(b'x' * 1000)\n"
                      "try:\n"
                      "    print('closed' if s.recv(10) == b'' else 'data')\n"
                      "except Exception as e:\n"
                      "    print('closed' if isinstance(e, ConnectionResetError) else e)\n"
                      "EOF");
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.value, "closed\n");
  // Every connection to or from the port, still open or just closed: the
  // client's and the forward's own, not a chain of them.
  auto seen = run_count("ss -tanH '( sport = :" + std::to_string(remote) +
                        " or dport = :" + std::to_string(remote) + " )' | grep -vc LISTEN");
  EXPECT_LE(seen, 4);
  for (int i = 0; i < 100 && open_fds(bridge.pid()) > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(open_fds(bridge.pid()), before);
}

// A client of the forward may have the same port number as our socket to the
// target (the system reuses ephemeral ports for other destinations): only a
// connection from that very socket to the forwarded port is a loop.
TEST_F(ForwardTest, AClientOnThePortOfOurOwnSocketIsServed) {
  EchoServer echo;
  auto session = connected();
  const uint16_t remote = free_port();
  ASSERT_EQ(forward(session, remote, "127.0.0.1", echo.port()).value, status("forwarding", remote));
  const std::string connect =
      "socket.create_connection(('127.0.0.1', " + std::to_string(remote) + "), timeout=20";
  auto holding =
      bridge.send("ssh_exec", {{"sessionId", session},
                               {"command", "python3 -c \"import socket,time; s=" + connect +
                                               "); s.sendall(b'a'); s.recv(1); time.sleep(3)\""}});
  for (int i = 0; i < 200 && echo.accepted() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(echo.accepted(), 1);
  // Another loopback address, so that the port is free to take.
  auto run =
      exec(session, "python3 -c \"import socket; s=" + connect + ", source_address=('127.0.0.2', " +
                        std::to_string(echo.last_peer_port()) +
                        ")); s.sendall(b'hello'); s.shutdown(socket.SHUT_WR); "
                        "print(s.recv(100).decode())\"");
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.value, "hello\n");
  EXPECT_EQ(echo.accepted(), 2);
  EXPECT_TRUE(bridge.wait(holding).ok);
}

// The keep-alive probe and the listen request share libssh's one slot for a
// global request: after a probe, each request must still get its own answer.
TEST_F(ForwardTest, AfterAKeepAliveProbeEachRequestGetsItsOwnAnswer) {
  EchoServer echo;
  auto session = connected();
  // Idle past the keep-alive interval: a probe goes out and is answered.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  TakenPort taken;
  const uint16_t remote = free_port();
  EXPECT_EQ(forward(session, remote, "127.0.0.1", echo.port()).value, status("forwarding", remote));
  EXPECT_EQ(forward(session, taken.port, "127.0.0.1", echo.port()).value,
            status("unavailable", taken.port));
  EXPECT_EQ(exec(session, echo_clients(remote, 2, 1000)).value, "ok\n");
}

// A server that does not allow forwarding answers like one whose port is taken.
TEST(ForwardRefused, AServerWithoutForwardingIsReported) {
  SshdFixture sshd({"AllowTcpForwarding no"});
  BridgeClient bridge(sshd.env());
  auto c = bridge.call("ssh_connect", {{"host", "127.0.0.1"},
                                       {"port", sshd.port()},
                                       {"username", TestUser::get().name},
                                       {"auth", key_auth(TestKeys::get().ed25519)}});
  ASSERT_TRUE(c.ok) << c.error;
  const uint16_t remote = free_port();
  auto a = bridge.call("ssh_forward_relay", {{"sessionId", c.value},
                                             {"remotePort", remote},
                                             {"targetHost", "127.0.0.1"},
                                             {"targetPort", 8787}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, (Json{{"status", "unavailable"}, {"remotePort", remote}}));
}

}  // namespace
}  // namespace plovrin::testing
