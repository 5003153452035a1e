// ssh_connect and ssh_disconnect.
#include <netdb.h>
#include <sys/socket.h>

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

struct Resolved {
  int status = 0;
  std::string address;  // numeric form of the first address, empty when none
};

Resolved resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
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

Result<void> authenticate(ssh_session s, const AuthMethod& auth) {
  int rc;
  if (auto* password = std::get_if<AuthMethod::Password>(&auth.method)) {
    rc = ssh_userauth_password(s, nullptr, password->password.c_str());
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
    rc = ssh_userauth_publickey(s, nullptr, private_key.get());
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

// The whole attempt, on the connection's own thread: name lookup, connecting
// and authenticating block (each bounded by the session's time-out), so they
// run where nothing else waits on them. On success the thread goes on as the
// connection's protocol thread; `done` is called before that.
void attempt(Done<std::string> done, Host& host, SshState state, uint64_t generation,
             std::string hostname, uint16_t port, std::string username, AuthMethod auth) {
  Resolved resolved = resolve(hostname, port);
  const std::string where = hostname + ":" + std::to_string(port);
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
  SessionPtr session = new_session(resolved.address, port, username, *recorded);
  if (!session) return done(fail("Failed to connect: out of memory"));
  ssh_session s = session.get();
  if (ssh_connect(s) != SSH_OK)
    return done(fail(std::string("Failed to connect: ") + ssh_get_error(s)));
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

  auto authenticated = authenticate(s, auth);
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
          std::move(session),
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
