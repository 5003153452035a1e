#pragma once
// A real OpenSSH sshd on 127.0.0.1 for tests and benchmarks: its own config,
// host keys and authorized_keys in a temporary directory, run in the
// foreground and stopped by pid (with every session process it forked). Also
// a loopback TCP proxy that can cut or freeze a connection.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plovrin::testing {

// Key material made once per process with ssh-keygen.
struct TestKeys {
  std::string dir;
  std::string ed25519;            // private key text, no passphrase
  std::string ed25519_encrypted;  // private key text, passphrase "secret phrase"
  std::string rsa;                // private key text, no passphrase
  std::string other_host_key;     // "ssh-ed25519 AAAA..." of no server
  static const TestKeys& get();
  ~TestKeys();  // removes the directory at exit
};

// The login the tests use: a dedicated user with a password when running as
// root, otherwise the current user (then without password login).
struct TestUser {
  std::string name;
  std::string password;  // empty when password login is not available
  static const TestUser& get();
};

class SshdFixture {
 public:
  // `extra_config`: further sshd_config lines.
  explicit SshdFixture(std::vector<std::string> extra_config = {});
  ~SshdFixture();  // stops sshd and its sessions, removes the directory

  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // A HOME of the test's own (so ~/.ssh/known_hosts is the test's), for the
  // bridge's environment.
  const std::string& home() const { return home_; }
  std::vector<std::string> env() const { return {"HOME=" + home_}; }
  std::string known_hosts_path() const { return home_ + "/.ssh/known_hosts"; }
  std::string known_hosts() const;  // its text, empty when missing
  void write_known_hosts(const std::string& text) const;
  // "ssh-ed25519 AAAA..." of the server's host key.
  const std::string& host_key() const { return host_key_; }
  // What sshd wrote to its standard error.
  std::string log() const;

  // Kills sshd and every process it started, as a crash would.
  void kill_all();

 private:
  std::string dir_, home_, host_key_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Forwards 127.0.0.1:port() to 127.0.0.1:target.
class TcpProxy {
 public:
  explicit TcpProxy(uint16_t target);
  ~TcpProxy();
  uint16_t port() const { return port_; }
  // Closes every forwarded connection.
  void cut();
  // Stops forwarding while keeping the connections open (a peer that has gone
  // silent).
  void freeze() { frozen_ = true; }

 private:
  void loop();
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0, target_ = 0;
  std::atomic<bool> frozen_{false}, cut_{false}, stop_{false};
  std::thread thread_;
};

// A free TCP port on 127.0.0.1 (bound and released).
uint16_t free_port();
// Runs a shell command line; returns its standard output; throws on failure.
std::string run(const std::string& command);
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text, int mode = 0600);

}  // namespace plovrin::testing
