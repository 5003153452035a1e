// Connecting, authenticating and the known-hosts check, against a real sshd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ssh_env.h"

namespace plovrin::testing {
namespace {

class ConnectTest : public SshTest {};

int count_lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(ConnectTest, NumbersIdsAndAnnouncesTheConnection) {
  auto first = connect(key_auth(TestKeys::get().ed25519));
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, "ssh-1");
  auto event =
      bridge.wait_event("ssh-status", [](const Json& p) { return p["status"] == "connected"; });
  ASSERT_TRUE(event);
  // Exact keys in their order, no shellId.
  EXPECT_EQ(event->dump(),
            Json({{"sessionId", "ssh-1"},
                  {"status", "connected"},
                  {"message", "Connected to 127.0.0.1:" + std::to_string(sshd.port())}})
                .dump());
  EXPECT_EQ(open_shell("ssh-1"), "shell-2");
  // Trust on first use: exactly one line, and connecting again adds nothing.
  EXPECT_EQ(sshd.known_hosts(),
            "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.host_key() + "\n");
  EXPECT_EQ(connected(), "ssh-3");
  EXPECT_EQ(count_lines(sshd.known_hosts()), 1);
  // A name and its address are two hosts.
  auto by_name = connect(key_auth(TestKeys::get().ed25519), "localhost");
  ASSERT_TRUE(by_name.ok) << by_name.error;
  EXPECT_EQ(by_name.value, "ssh-4");
  bridge.wait_event("ssh-status", [](const Json& p) { return p["sessionId"] == "ssh-4"; });
  EXPECT_EQ(count_lines(sshd.known_hosts()), 2);
}

TEST_F(ConnectTest, FailuresUseUpNumbersOnlyOnceConnecting) {
  const auto& keys = TestKeys::get();
  // Resolution fails: no number drawn.
  auto dns = connect(key_auth(keys.ed25519), "no-such-host.invalid");
  ASSERT_FALSE(dns.ok);
  EXPECT_EQ(
      dns.error.rfind(
          "DNS lookup failed for no-such-host.invalid:" + std::to_string(sshd.port()) + ": ", 0),
      0u)
      << dns.error;
  // Refused TCP connection: number 1 lost.
  auto refused = connect(key_auth(keys.ed25519), "127.0.0.1", free_port());
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.rfind("Failed to connect: ", 0), 0u) << refused.error;
  // Encrypted key without passphrase: fails after the key exchange (number 2).
  auto locked = connect(key_auth(keys.ed25519_encrypted));
  ASSERT_FALSE(locked.ok);
  EXPECT_EQ(locked.error.rfind("Failed to load private key: ", 0), 0u) << locked.error;
  auto closed =
      bridge.wait_event("ssh-status", [](const Json& p) { return p["sessionId"] == "ssh-2"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["message"], "SSH session closed");
  // With the passphrase it works.
  auto unlocked = connect(key_auth(keys.ed25519_encrypted, "secret phrase"));
  ASSERT_TRUE(unlocked.ok) << unlocked.error;
  EXPECT_EQ(unlocked.value, "ssh-3");
  // Refused arguments draw nothing.
  auto both =
      bridge.call("ssh_connect", {{"host", "127.0.0.1"},
                                  {"port", sshd.port()},
                                  {"username", "x"},
                                  {"auth", {{"Password", "a"}, {"PrivateKey", {{"key", "k"}}}}}});
  ASSERT_FALSE(both.ok);
  EXPECT_EQ(both.error.rfind("invalid args `auth` for command `ssh_connect`: ", 0), 0u)
      << both.error;
  auto bare = bridge.call(
      "ssh_connect",
      {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", "x"}, {"auth", "Password"}});
  EXPECT_EQ(bare.error.rfind("invalid args `auth` for command `ssh_connect`: ", 0), 0u)
      << bare.error;
  // A refused credential is never echoed.
  auto number = bridge.call("ssh_connect", {{"host", "127.0.0.1"},
                                            {"port", sshd.port()},
                                            {"username", "x"},
                                            {"auth", {{"Password", 987654321}}}});
  ASSERT_FALSE(number.ok);
  EXPECT_EQ(number.error.find("987654321"), std::string::npos) << number.error;
  EXPECT_EQ(connected(), "ssh-4");
}

TEST_F(ConnectTest, PasswordLogin) {
  if (!has_password()) {
    // Under CI a skip would hide that the real login was never tried.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true")
      FAIL() << "CI runs as root: the test user is missing";
    GTEST_SKIP() << "password login needs a test user, made only when run as root";
  }
  auto good = connect(password_auth());
  ASSERT_TRUE(good.ok) << good.error;
  auto bad = connect(Json{{"Password", "wrong"}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "Authentication failed");
  auto closed =
      bridge.wait_event("ssh-status", [](const Json& p) { return p["sessionId"] == "ssh-2"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["status"], "disconnected");
  EXPECT_EQ((*closed)["message"], "SSH session closed");
}

// RSA keys sign with rsa-sha2-256 only.
TEST(RsaSignatures, Sha256OnlyNeverSha1) {
  struct Case {
    const char* algorithms;
    bool accepted;
  };
  for (auto c : {Case{"rsa-sha2-256", true}, Case{"ssh-rsa", false}}) {
    SshdFixture sshd({std::string("PubkeyAcceptedAlgorithms ") + c.algorithms});
    BridgeClient bridge(sshd.env());
    auto a = bridge.call("ssh_connect", {{"host", "127.0.0.1"},
                                         {"port", sshd.port()},
                                         {"username", TestUser::get().name},
                                         {"auth", key_auth(TestKeys::get().rsa)}});
    if (c.accepted) {
      EXPECT_TRUE(a.ok) << c.algorithms << ": " << a.error;
    } else {
      EXPECT_FALSE(a.ok) << c.algorithms;
      EXPECT_EQ(a.error, "Authentication failed") << c.algorithms;
    }
  }
}

TEST_F(ConnectTest, RefusesAChangedHostKeyNamingTheLine) {
  const std::string name = "[127.0.0.1]:" + std::to_string(sshd.port());
  const std::string text =
      "# comment\nexample.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFakeFakeFake\n" + name + " " +
      TestKeys::get().other_host_key + "\n";
  sshd.write_known_hosts(text);
  auto a = connect(key_auth(TestKeys::get().ed25519));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error.rfind("Failed to connect: ", 0), 0u) << a.error;
  EXPECT_NE(a.error.find("known_hosts line 3"), std::string::npos) << a.error;
  EXPECT_EQ(sshd.known_hosts(), text);
  // Nothing was sent for authentication.
  EXPECT_EQ(sshd.log().find("Accepted"), std::string::npos);
}

TEST_F(ConnectTest, RefusesAKeyTypeTheFileDoesNotRecordForTheHost) {
  // The host is on record with an RSA key only; the server offers ed25519.
  const std::string name = "[127.0.0.1]:" + std::to_string(sshd.port());
  const std::string rsa_pub = [] {
    std::istringstream line(read_text(TestKeys::get().dir + "/host_rsa.pub"));
    std::string type, key;
    line >> type >> key;
    return type + " " + key;
  }();
  const std::string text = name + " " + rsa_pub + "\n";
  sshd.write_known_hosts(text);
  auto a = connect(key_auth(TestKeys::get().ed25519));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error.rfind("Failed to connect: ", 0), 0u) << a.error;
  EXPECT_EQ(sshd.known_hosts(), text);
}

TEST_F(ConnectTest, AcceptsAHashedEntryWithoutAddingOne) {
  sshd.write_known_hosts("[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.host_key() +
                         "\n");
  run("ssh-keygen -q -H -f " + sshd.known_hosts_path() + " >/dev/null 2>&1");
  const std::string hashed = sshd.known_hosts();
  ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;
  EXPECT_TRUE(connect(key_auth(TestKeys::get().ed25519)).ok);
  EXPECT_EQ(sshd.known_hosts(), hashed);
}

TEST_F(ConnectTest, RefusesHostNamesThatWouldInjectLines) {
  // The resolver takes an address followed by a blank and anything after it.
  for (std::string host : {"127.0.0.1 evil", "127.0.0.1\n[127.0.0.1]:1 ssh-ed25519 AAAA"}) {
    auto a = connect(key_auth(TestKeys::get().ed25519), host);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(sshd.known_hosts(), "") << "for " << Json(host).dump();
  }
}

TEST_F(ConnectTest, UnreadableKnownHostsFailsAndAcceptsNoKey) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(sshd.home()) / ".ssh", file = dir / "known_hosts";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // Ways that keep even root from reading the file.
  const Case cases[] = {
      {"a folder in place of the file", [&] { fs::create_directories(file); }},
      {"a file in place of the folder", [&] { write_text(dir.string(), "not a folder\n"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    c.make();
    auto a = connect(key_auth(TestKeys::get().ed25519));
    ASSERT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.error.rfind("Failed to read known hosts: ", 0), 0u) << c.name << ": " << a.error;
    EXPECT_NE(a.error.find(file.string()), std::string::npos) << a.error;
  }
  EXPECT_EQ(sshd.log().find("Accepted"), std::string::npos) << "a key was accepted";
  // The bridge lives on, and connects once the file can be read.
  fs::remove_all(dir);
  EXPECT_TRUE(connect(key_auth(TestKeys::get().ed25519)).ok);
}

// Something that is not a regular file in place of known_hosts is refused at
// once, and a connect to another host beside it is not held up.
TEST_F(ConnectTest, KnownHostsThatIsNotARegularFileIsRefusedWithoutWaiting) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(sshd.home()) / ".ssh", file = dir / "known_hosts";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a FIFO nobody writes to", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make();
    std::vector<int64_t> calls;
    for (const char* host : {"127.0.0.1", "localhost"})
      calls.push_back(bridge.send("ssh_connect", {{"host", host},
                                                  {"port", sshd.port()},
                                                  {"username", TestUser::get().name},
                                                  {"auth", key_auth(TestKeys::get().ed25519)}}));
    for (auto id : calls) {
      auto a = bridge.wait(id, std::chrono::seconds(10));
      EXPECT_FALSE(a.ok) << c.name;
      EXPECT_EQ(a.error, "Failed to read known hosts: " + file.string() + ": not a regular file")
          << c.name;
    }
    EXPECT_LT(resident_bytes(bridge.pid()), size_t{200} << 20) << c.name;
  }
  EXPECT_EQ(sshd.log().find("Accepted"), std::string::npos) << "a key was accepted";
}

// A server that takes the TCP connection and never says a word.
class SilentServer {
 public:
  SilentServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (client_ >= 0) close(client_);
    close(listener_);
  }
  int port() const { return port_; }
  // Waits for the client and reads its version line: it then waits for ours.
  bool client_waits() {
    if (!ready(listener_)) return false;
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string line;
    char c;
    while (client_ >= 0 && ready(client_) && read(client_, &c, 1) == 1)
      if ((line += c).back() == '\n') return line.rfind("SSH-2.0-", 0) == 0;
    return false;
  }
  // True once the client has closed its end.
  bool client_hung_up() {
    char buffer[256];
    while (ready(client_))
      if (read(client_, buffer, sizeof buffer) <= 0) return true;
    return false;
  }

 private:
  static bool ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 30000) == 1;
  }
  int listener_ = -1, client_ = -1;
  int port_ = 0;
};

// Quitting while a connect waits for a server that never answers: the connect
// gives up at once, answered as such, instead of waiting out its time-out.
TEST_F(ConnectTest, EndOfInputEndsAConnectThatWaitsForTheServer) {
  SilentServer server;
  auto pending = bridge.send("ssh_connect", {{"host", "127.0.0.1"},
                                             {"port", server.port()},
                                             {"username", TestUser::get().name},
                                             {"auth", password_auth()}});
  ASSERT_TRUE(server.client_waits());
  // A hang guard only: the connect's own time-out (15 s) is told apart by
  // the answer's text below, not by the clock.
  auto status = bridge.finish(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the bridge did not exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  auto answer = bridge.wait(pending, std::chrono::milliseconds(0));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "Failed to connect: the application is closing");
  EXPECT_TRUE(server.client_hung_up());
}

}  // namespace
}  // namespace plovrin::testing
