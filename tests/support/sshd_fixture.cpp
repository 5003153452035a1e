/*
 * Sets up a throwaway sshd per test: client and host keys are generated once per process, a test
 * user is ensured, and a config built from the shared template goes into a fresh temporary
 * directory. The constructor starts /usr/sbin/sshd in the foreground on a free loopback port and
 * returns only once the port accepts connections, throwing with sshd's log otherwise. Teardown
 * kills sshd together with every descendant found through /proc parent links, then removes the
 * directory. TcpProxy forwards loopback connections to a target port from a single poll thread,
 * which alone owns the connection pairs; other threads reach it through atomic flags and a wake
 * pipe.
 */
#include "sshd_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace plovrin::testing {

namespace fs = std::filesystem;

// Runs the command through the shell and captures only standard output; pclose gives a raw wait
// status, so exit code 1 shows as 256 in the message.
std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  if (status != 0) throw std::runtime_error("failed (" + std::to_string(status) + "): " + command);
  return out;
}

// An unreadable or missing file gives an empty string, which `fill_template` treats as a failure.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text, int mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  // The mode is set after writing, so the file first exists with the default permissions.
  chmod(path.c_str(), mode);
}

namespace {

std::string make_temp_dir(const char* name) {
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX and creates the directory with mode 0700.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  chmod(pattern.c_str(), 0755);  // sshd reads authorized_keys as the test user
  return pattern;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Parent pid of every process, from /proc.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = read_text("/proc/" + std::string(e->d_name) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  closedir(proc);
  return out;
}

bool wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD means the pid is not, or no longer, an unreaped child, which counts as exited.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    usleep(20000);
  }
  return false;
}

// The shared configuration (tests/support/sshd_config.in) with its @NAME@
// fields filled in; a field left unfilled is a fault of the fixture.
std::string fill_template(std::string text, const std::map<std::string, std::string>& fields) {
  // An empty text means the template could not be read.
  if (text.empty()) throw std::runtime_error("cannot read " PLOVRIN_SSHD_CONFIG_TEMPLATE);
  for (const auto& [name, value] : fields) {
    const std::string mark = "@" + name + "@";
    // After a replacement the search resumes past the inserted value, so a value that contains its
    // own mark is not replaced again.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
      text.replace(at, mark.size(), value), at += value.size();
  }
  // Any '@' left over, from the template or a value, fails the fixture.
  if (size_t at = text.find('@'); at != std::string::npos)
    throw std::runtime_error("sshd_config.in: unfilled field near " + text.substr(at, 40));
  return text;
}

bool can_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Binding to port 0 lets the kernel pick a free port; the socket is closed again so sshd can bind
// it.
uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

const TestKeys& TestKeys::get() {
  // Built once per process by the function-local static; its destructor removes the key directory
  // at exit.
  static const TestKeys keys = [] {
    TestKeys k;
    k.dir = make_temp_dir("plovrin-keys");
    auto gen = [&](const std::string& name, const std::string& args) {
      run("ssh-keygen -q " + args + " -C test -f " + k.dir + "/" + name + " >/dev/null");
      // Left readable while generating; the two host private keys are narrowed to 0600 at the end,
      // since sshd refuses host keys that others can read.
      chmod((k.dir + "/" + name).c_str(), 0644);  // sshd may read host keys; tests read the rest
      return read_text(k.dir + "/" + name);
    };
    gen("host_ed25519", "-t ed25519 -N ''");
    gen("host_rsa", "-t rsa -b 2048 -N ''");
    k.ed25519 = gen("id_ed25519", "-t ed25519 -N ''");
    k.ed25519_encrypted = gen("id_ed25519_enc", "-t ed25519 -N 'secret phrase'");
    k.rsa = gen("id_rsa", "-t rsa -b 2048 -N ''");
    gen("other_host", "-t ed25519 -N ''");
    // Gives "type base64" without the comment field, the form a known_hosts entry uses.
    auto pub = [&](const std::string& name) {
      std::istringstream line(read_text(k.dir + "/" + name + ".pub"));
      std::string type, key;
      line >> type >> key;
      return type + " " + key;
    };
    // A host key that no fixture sshd presents.
    k.other_host_key = pub("other_host");
    // Only the three client public keys are authorized; the host keys are not.
    write_text(k.dir + "/authorized_keys",
               read_text(k.dir + "/id_ed25519.pub") + read_text(k.dir + "/id_ed25519_enc.pub") +
                   read_text(k.dir + "/id_rsa.pub"),
               0644);
    for (const char* host : {"host_ed25519", "host_rsa"}) chmod((k.dir + "/" + host).c_str(), 0600);
    return k;
  }();
  return keys;
}

TestKeys::~TestKeys() {
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

const TestUser& TestUser::get() {
  static const TestUser user = [] {
    TestUser u;
    // As root, a dedicated user with a password is used; otherwise the current user, whose
    // password stays empty.
    if (geteuid() == 0) {
      u.name = "plovrintest";
      u.password = "pl0vrin-test-pw";
      // Test processes run side by side and each may be the first: the user
      // database is changed by one of them at a time.
      run("flock /tmp/plovrintest-user.lock sh -c 'id plovrintest >/dev/null 2>&1 || "
          "useradd -m -s /bin/sh plovrintest; echo plovrintest:" +
          u.password + " | chpasswd'");
    } else {
      u.name = trim(run("id -un"));
    }
    return u;
  }();
  return user;
}

SshdFixture::SshdFixture(std::vector<std::string> extra_config) {
  const auto& keys = TestKeys::get();
  TestUser::get();
  dir_ = make_temp_dir("plovrin-sshd");
  home_ = dir_ + "/home";
  fs::create_directories(home_);
  // The error is collected and ignored, so a non-root run goes on when this fails.
  std::error_code made;  // sshd's privilege separation directory; only root can make it
  fs::create_directories("/run/sshd", made);
  port_ = free_port();
  std::string config;
  // Extra lines first: for most keywords sshd keeps the first value it reads.
  for (const auto& line : extra_config) config += line + "\n";
  // Tests that open many connections and channels at once.
  config += "MaxStartups 200\nMaxSessions 64\n";
  config += fill_template(read_text(PLOVRIN_SSHD_CONFIG_TEMPLATE),
                          {{"LISTEN_ADDRESS", "127.0.0.1"},
                           {"PORT", std::to_string(port_)},
                           {"HOST_KEY", keys.dir + "/host_ed25519"},
                           {"PID_FILE", "none"},
                           {"AUTHORIZED_KEYS", keys.dir + "/authorized_keys"},
                           {"PASSWORD_AUTHENTICATION", "yes"},
                           {"LOG_LEVEL", "VERBOSE"}});
  write_text(dir_ + "/sshd_config", config, 0644);
  host_key_ = [&] {
    std::istringstream line(read_text(keys.dir + "/host_ed25519.pub"));
    std::string type, key;
    line >> type >> key;
    return type + " " + key;
  }();

  std::string log = dir_ + "/sshd.log", cfg = dir_ + "/sshd_config";
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    // -D keeps sshd in the foreground, so `pid_` stays its pid for waitpid and kill_all; -e sends
    // its log to stderr, which goes to sshd.log.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDERR_FILENO);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Polls every 20 ms for up to 20 seconds; if sshd exits first, for example on a bad config, its
  // log goes into the exception.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!can_connect(port_)) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("sshd exited: " + read_text(log));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // A constructor that throws runs no destructor, so sshd is killed here.
      kill_all();
      throw std::runtime_error("sshd did not accept: " + read_text(log));
    }
    usleep(20000);
  }
}

void SshdFixture::kill_all() {
  if (pid_ <= 0) return;
  // sshd's session processes start sessions of their own: find them by
  // ancestry.
  auto tree = parents();
  // The list grows while it is scanned, so children of children are added too, all from one /proc
  // snapshot.
  std::vector<pid_t> doomed{pid_};
  for (size_t i = 0; i < doomed.size(); ++i)
    for (const auto& [pid, ppid] : tree)
      if (ppid == doomed[i]) doomed.push_back(pid);
  // Only `pid_` is this process's child and gets reaped; the descendants are just signalled.
  for (pid_t pid : doomed) kill(pid, SIGKILL);
  wait_exit(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

SshdFixture::~SshdFixture() {
  kill_all();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string SshdFixture::known_hosts() const { return read_text(known_hosts_path()); }

void SshdFixture::write_known_hosts(const std::string& text) const {
  // The .ssh directory may not exist yet in the fresh HOME.
  fs::create_directories(home_ + "/.ssh");
  write_text(known_hosts_path(), text);
}

std::string SshdFixture::log() const { return read_text(dir_ + "/sshd.log"); }

// Listens on a kernel-chosen loopback port read back into `port_`; the wake pipe is non-blocking
// so the drain loop stops when it is empty and a write from another thread never blocks.
TcpProxy::TcpProxy(uint16_t target) : target_(target) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0)
    throw std::runtime_error("proxy cannot listen");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { loop(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  // One byte wakes poll at once instead of after its 500 ms timeout.
  [[maybe_unused]] auto n = write(wake_[1], "x", 1);
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TcpProxy::cut() {
  cut_ = true;
  // Only the loop thread touches the connections; it closes them on its next pass.
  [[maybe_unused]] auto n = write(wake_[1], "x", 1);
}

void TcpProxy::loop() {
  std::vector<std::pair<int, int>> pairs;  // client, server
  auto close_all = [&] {
    for (auto [a, b] : pairs) {
      shutdown(a, SHUT_RDWR);
      close(a);
      close(b);
    }
    pairs.clear();
  };
  while (!stop_) {
    // exchange clears the flag, so one cut drops only the connections open at that moment.
    if (cut_.exchange(false)) close_all();
    // Order is wake pipe, listener, then client and server for each pair, so entry i from 2 on
    // belongs to pair (i - 2) / 2; i = 5 is the server side of pair 1.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // While `frozen_` is set, no pair is polled and data waits in the socket buffers, but new
    // connections are still accepted.
    if (!frozen_)
      for (auto [a, b] : pairs) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
    if (poll(fds.data(), fds.size(), 500) <= 0) continue;
    if (fds[0].revents) {
      char buf[64];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(target_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A failed connect to the target closes both sockets, so the client sees its connection
      // close.
      if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        pairs.emplace_back(client, server);
      } else {
        if (client >= 0) close(client);
        close(server);
      }
    }
    if (frozen_) continue;
    for (size_t i = 2; i < fds.size(); ++i) {
      // Hangups and errors are read too, so read returns 0 or -1 and the pair gets closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto& pair = pairs[(i - 2) / 2];
      int from = fds[i].fd, to = from == pair.first ? pair.second : pair.first;
      char buf[65536];
      ssize_t n = read(from, buf, sizeof buf);
      bool ok = n > 0;
      for (ssize_t done = 0; ok && done < n;) {
        ssize_t w = write(to, buf + done, n - done);
        if (w <= 0) ok = false;
        done += w;
      }
      // End of file or an error on either side closes both sockets; the pair is marked -1 and
      // removed only after the loop, so indices into `pairs` stay valid while it runs.
      if (!ok) {
        close(pair.first);
        close(pair.second);
        pair = {-1, -1};
      }
    }
    std::erase_if(pairs, [](auto& p) { return p.first < 0; });
  }
  // Reached once `stop_` is set; drops whatever is still open.
  close_all();
}

}  // namespace plovrin::testing
