// ssh_connect and ssh_disconnect.
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/events.h"
#include "ssh/client_handler.h"
#include "ssh/commands.h"
#include "ssh/connection.h"
#include "ssh/handles.h"
#include "ssh/known_hosts.h"

namespace plovrin::ssh {
namespace {

// Bounds connecting (TCP, versions, key exchange), each authentication step,
// each request that waits for the server, and the wait for a keep-alive reply.
constexpr long kSessionTimeoutSeconds = 15;

// User keys sign with these only: RSA with SHA-256, never SHA-512 or SHA-1.
constexpr const char* kUserKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-256";

using Clock = std::chrono::steady_clock;
constexpr auto kStepTime = std::chrono::seconds(kSessionTimeoutSeconds);

struct Resolved {
  int status = 0;
  std::string address;  // numeric form of the first address, empty when none
  std::string why;      // when the lookup did not finish: why not
};

Resolved lookup(const std::string& host, uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  Resolved out;
  out.status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (out.status != 0) return out;
  if (list) {
    char text[NI_MAXHOST];
    if (getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) == 0)
      out.address = text;
  }
  freeaddrinfo(list);
  return out;
}

// Waits until `fd` (when given) is ready for `events`, the application is
// ending, or `deadline` has passed. False when it should give up, with `why`.
bool wait_for(const SshShared& state, int fd, short events, Clock::time_point deadline,
              std::string& why) {
  pollfd fds[2] = {{state.stopping.get(), POLLIN, 0}, {fd, events, 0}};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      why = "the server did not answer within " + std::to_string(kSessionTimeoutSeconds) + " s";
      return false;
    }
    int n = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) {
      why = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    if (fds[0].revents) {
      why = "the application is closing";
      return false;
    }
    if (n > 0) return true;
  }
}

// The operating system's resolver, bounded: it runs on a thread of its own,
// and a lookup that does not answer in time, or while the application ends,
// is left to finish there on its own copies.
Resolved resolve(const SshShared& state, const std::string& host, uint16_t port) {
  Resolved literal = lookup(host, port, AI_NUMERICHOST);
  if (literal.status == 0) return literal;
  struct Lookup {
    Fd ready;
    std::mutex lock;
    bool done = false;
    Resolved result;
  };
  auto job = std::make_shared<Lookup>();
  job->ready = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!job->ready) return Resolved{EAI_SYSTEM, {}, std::string("eventfd: ") + std::strerror(errno)};
  try {
    std::thread([job, host, port] {
      Resolved result = lookup(host, port, 0);
      std::lock_guard hold(job->lock);
      job->result = std::move(result);
      job->done = true;
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(job->ready.get(), &one, sizeof one);
    }).detach();
  } catch (const std::system_error& e) {
    return Resolved{EAI_SYSTEM, {}, e.what()};
  }
  const auto deadline = Clock::now() + kStepTime;
  std::string why;
  for (;;) {
    {
      std::lock_guard hold(job->lock);
      if (job->done) return job->result;
    }
    if (!wait_for(state, job->ready.get(), POLLIN, deadline, why)) {
      if (why != "the application is closing")
        why = "no answer from the resolver within " + std::to_string(kSessionTimeoutSeconds) + " s";
      return Resolved{EAI_SYSTEM, {}, why};
    }
  }
}

// Drives one of libssh's non-blocking steps (connect, authenticate) until it
// answers something else than "again": our own poll waits for the session's
// socket, so the end of the application or the step's time-out ends the wait.
template <class Step>
int drive(const SshShared& state, ssh_session s, int again, std::string& why, Step step) {
  const auto deadline = Clock::now() + kStepTime;
  for (;;) {
    int rc = step();
    if (rc != again) return rc;
    const int flags = ssh_get_poll_flags(s);
    const short events = static_cast<short>(POLLIN | ((flags & SSH_WRITE_PENDING) ? POLLOUT : 0));
    if (!wait_for(state, ssh_get_fd(s), events, deadline, why)) return again;
  }
}

// A fresh session for one address: libssh's own defaults, except that it reads
// no configuration or known-hosts file of its own (the host key is checked
// here) and that nothing waits without end.
SessionPtr new_session(const std::string& address, uint16_t port, const std::string& username,
                       const std::string& host_key_algorithms) {
  SessionPtr session(ssh_new());
  if (!session) return nullptr;
  ssh_session s = session.get();
  int process_config = 0;
  unsigned int port_value = port;
  long timeout = kSessionTimeoutSeconds;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_options_set(s, SSH_OPTIONS_HOST, address.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port_value);
  ssh_options_set(s, SSH_OPTIONS_USER, username.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  // Keystrokes and their echo go out at once, as OpenSSH does for terminals.
  int nodelay = 1;
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kUserKeyAlgorithms);
  // A host on record offers only the key types recorded for it.
  if (!host_key_algorithms.empty())
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, host_key_algorithms.c_str());
  return session;
}

Result<void> authenticate(const SshShared& state, ssh_session s, const AuthMethod& auth) {
  int rc;
  std::string why;  // set when our own wait gave up
  if (auto* password = std::get_if<AuthMethod::Password>(&auth.method)) {
    rc = drive(state, s, SSH_AUTH_AGAIN, why,
               [&] { return ssh_userauth_password(s, nullptr, password->password.c_str()); });
    if (!why.empty()) return fail("Password auth failed: " + why);
    if (rc == SSH_AUTH_ERROR) return fail(std::string("Password auth failed: ") + ssh_get_error(s));
  } else {
    const auto& key = std::get<AuthMethod::PrivateKey>(auth.method);
    ssh_key raw = nullptr;
    const char* passphrase = key.passphrase ? key.passphrase->c_str() : nullptr;
    if (ssh_pki_import_privkey_base64(key.key.c_str(), passphrase, nullptr, nullptr, &raw) !=
        SSH_OK)
      return fail(std::string("Failed to load private key: ") +
                  (key.passphrase ? "the key could not be decoded with the given passphrase"
                                  : "the key could not be decoded (is it encrypted?)"));
    KeyPtr private_key(raw);
    rc = drive(state, s, SSH_AUTH_AGAIN, why,
               [&] { return ssh_userauth_publickey(s, nullptr, private_key.get()); });
    if (!why.empty()) return fail("Public key auth failed: " + why);
    if (rc == SSH_AUTH_ERROR) {
      // A server that takes RSA keys only with SHA-1 signatures: we do not
      // make one, so the server cannot accept the key.
      if (ssh_get_error_code(s) == SSH_REQUEST_DENIED && ssh_is_connected(s))
        return fail("Authentication failed");
      return fail(std::string("Public key auth failed: ") + ssh_get_error(s));
    }
  }
  if (rc != SSH_AUTH_SUCCESS) return fail("Authentication failed");
  return {};
}

// The whole attempt, on the connection's own thread: the name lookup,
// connecting and authenticating wait there (each step bounded by the session's
// time-out, and given up at once when the application ends), where nothing
// else waits on them. On success the thread goes on as the connection's
// protocol thread; `done` is called before that.
void attempt(Done<std::string> done, Host& host, SshState state, uint64_t generation,
             std::string hostname, uint16_t port, std::string username, AuthMethod auth) {
  Resolved resolved = resolve(*state, hostname, port);
  const std::string where = hostname + ":" + std::to_string(port);
  if (resolved.why == "the application is closing")
    return done(fail("Failed to connect: " + resolved.why));
  if (!resolved.why.empty())
    return done(fail("DNS lookup failed for " + where + ": " + resolved.why));
  if (resolved.status != 0)
    return done(fail("DNS lookup failed for " + where + ": " + gai_strerror(resolved.status)));
  if (resolved.address.empty()) return done(fail("No addresses resolved for " + where));

  std::string session_id;
  {
    std::lock_guard hold(state->lock);
    session_id = draw_id(state->manager, "ssh-");
  }

  auto recorded = recorded_host_key_algorithms(hostname, port);
  if (!recorded) return done(fail(recorded.error()));
  Fd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return done(fail(std::string("Failed to connect: eventfd: ") + std::strerror(errno)));
  SessionPtr session = new_session(resolved.address, port, username, *recorded);
  if (!session) return done(fail("Failed to connect: out of memory"));
  ssh_session s = session.get();
  ssh_set_blocking(s, 0);
  std::string why;
  if (drive(*state, s, SSH_AGAIN, why, [&] { return ssh_connect(s); }) != SSH_OK)
    return done(fail("Failed to connect: " + (why.empty() ? ssh_get_error(s) : why)));
  {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK) {
      ssh_disconnect(s);
      return done(fail("Failed to connect: no host key from the server"));
    }
    KeyPtr server_key(raw);
    auto trusted = check_host_key(hostname, port, server_key.get());
    if (!trusted) {
      ssh_disconnect(s);
      const std::string& why = trusted.error();
      return done(fail(
          why.rfind("Failed to read known hosts: ", 0) == 0 ? why : "Failed to connect: " + why));
    }
  }

  auto authenticated = authenticate(*state, s, auth);
  auth = {};  // the secret is not kept while the connection lives
  if (!authenticated) {
    ssh_disconnect(s);
    host.emit(
        "ssh-status",
        SshStatusEvent{session_id, std::nullopt, "disconnected", "SSH session closed"}.to_json());
    return done(fail(authenticated.error()));
  }

  std::function<void()> serve;
  {
    // Registered under the lock: should the connection end at once, its end
    // (which takes the lock) finds it registered and removes it.
    std::lock_guard hold(state->lock);
    if (!state->closing && state->manager.generation != generation) {
      // The page that asked for it is gone (close_all): nobody would use it.
      ssh_disconnect(s);
      return done(fail("Failed to connect: the page was reloaded"));
    }
    if (!state->closing) {
      auto connection = Connection::create(
          std::move(session), std::move(wake),
          std::make_unique<ClientHandler>(host, session_id, state, hostname, port));
      serve = connection->serve();
      state->manager.sessions[session_id] = std::move(connection);
    }
  }
  if (!serve) {
    ssh_disconnect(s);
    return done(fail("Failed to connect: the application is closing"));
  }
  host.emit(
      "ssh-status",
      SshStatusEvent{session_id, std::nullopt, "connected", "Connected to " + where}.to_json());
  done(session_id);
  state = nullptr;
  serve();
}

}  // namespace

void connect(Done<std::string> done, Host& host, const SshState& state, std::string hostname,
             uint16_t port, std::string username, AuthMethod auth) {
  uint64_t generation;
  {
    std::lock_guard hold(state->lock);
    generation = state->manager.generation;
  }
  state->threads.start([done, &host, state, generation, hostname = std::move(hostname), port,
                        username = std::move(username), auth = std::move(auth)]() mutable {
    guarded(done, [&] {
      attempt(done, host, std::move(state), generation, std::move(hostname), port,
              std::move(username), std::move(auth));
    });
  });
}

void disconnect(Done<void> done, Host& host, const SshState& state, const std::string& session_id) {
  Removed removed;
  {
    std::lock_guard hold(state->lock);
    removed = remove_connection(state->manager, session_id);
  }
  if (removed.connection) {
    // Handed over, not waited for: the job keeps the connection until the
    // message has gone out, and the connection then ends.
    removed.connection->post(
        [connection = removed.connection](Protocol& p) { p.disconnect("Disconnected by user"); });
  }
  removed = {};
  host.emit(
      "ssh-status",
      SshStatusEvent{session_id, std::nullopt, "disconnected", "Disconnected by user"}.to_json());
  done({});
}

}  // namespace plovrin::ssh
