// Long runs of ordinary traffic against a relay with few descriptors, and
// clients that stall: the relay keeps answering and keeps its descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "relay_client.h"
#include "relay_process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The command line the hooks screen puts into Claude Code's settings.
std::string hook_command_line(const std::string& url, const std::string& token) {
  return "curl -sS -X POST '" + url + "' -H 'Authorization: Bearer " + token +
         "' -H 'Content-Type: application/json' --data-binary @-";
}

// The environment without proxy settings: the posts must go to loopback.
std::vector<std::string> loopback_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    std::string name = var.substr(0, var.find('='));
    for (auto& ch : name) ch = static_cast<char>(std::tolower(ch));
    if (name.find("proxy") == std::string::npos) env.push_back(var);
  }
  return env;
}

// The command line split into words as the shell splits it.
std::vector<std::string> shell_words(const std::string& command) {
  wordexp_t words;
  std::vector<std::string> out;
  if (wordexp(command.c_str(), &words, WRDE_NOCMD | WRDE_UNDEF) != 0) return out;
  for (size_t i = 0; i < words.we_wordc; ++i) out.push_back(words.we_wordv[i]);
  wordfree(&words);
  return out;
}

// Runs the command's words (without a shell in between: thousands of runs
// must stay quick) with `input` on its stdin, as Claude Code runs a hook
// command; returns its exit status and standard output. Safe to call from
// many threads: every descriptor it makes is close-on-exec. A command that
// gets no answer within 30 s is killed (curl itself would wait for ever).
std::pair<int, std::string> run_hook_command(const std::vector<std::string>& words,
                                             const std::string& input,
                                             const std::vector<std::string>& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return {-1, ""};
  }
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The request curl makes of the hook command line, on a connection kept open
// after the answer until the client closes it, as curl leaves it.
HttpResponse curl_like_post(int port, const std::string& token, const std::string& body) {
  return raw_request(port, "POST /notifyHook HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nUser-Agent: curl\r\nAccept: */*\r\nAuthorization: Bearer " +
                               token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::set<std::string> stored_ids(const std::filesystem::path& db_file) {
  std::set<std::string> ids;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return ids;
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  sqlite3_exec(
      db.get(), "SELECT id FROM events",
      [](void* out, int, char** values, char**) {
        static_cast<std::set<std::string>*>(out)->insert(values[0]);
        return 0;
      },
      &ids, nullptr);
  return ids;
}

// Waits until `check` holds, at most `limit`.
template <typename F>
bool eventually(F check, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Each post is a fresh connection that reads its answer and closes: with 256
// descriptors the relay once stopped answering after a few hundred of them.
// Every kCurlEvery-th post runs the hook's own command line through curl; the
// rest go through the test's client, since starting 20,000 processes takes
// longer than the test may on a small machine.
TEST(SoakTest, TwentyThousandSnippetPostsAreAllAnsweredAndStoredWithFlatDescriptors) {
  constexpr int kPosts = 20000;
  constexpr int kClients = 50;
  constexpr int kCurlEvery = 20;
  TempDir dir;
  std::set<std::string> answered;
  int failures = 0;
  {
    RelayProcess relay{
        dir.path(), {"--rate-limit", "1000000000", "--events-per-user", "100000"}, {}, 256};
    User user = sign_in(relay.port());
    std::string token = issue_token(relay.port(), user);
    const auto command = shell_words(hook_command_line(relay.url() + "/notifyHook", token));
    ASSERT_EQ(command.size(), 11u);
    const auto env = loopback_environment();
    const int before = relay.open_descriptors();

    std::atomic<int> next{0};
    std::atomic<bool> done{false};
    std::atomic<int> most{before};
    std::thread sampler([&] {
      while (!done) {
        most = std::max(most.load(), relay.open_descriptors());
        std::this_thread::sleep_for(50ms);
      }
    });
    std::vector<std::vector<std::string>> ids(kClients);
    std::vector<int> failed(kClients, 0);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int n; (n = next++) < kPosts;) {
          json body = {{"session_id", "soak"}, {"hook_event_name", "Stop"}, {"n", n}};
          int status = 0;
          json answer;
          if (n % kCurlEvery == 0) {
            auto [exit_status, out] = run_hook_command(command, body.dump(), env);
            status = exit_status;
            answer = json::parse(out, nullptr, false);
          } else {
            auto response = curl_like_post(relay.port(), token, body.dump());
            status = response.status == 200 ? 0 : response.status;
            answer = response.json_body();
          }
          if (status == 0 && answer.is_object() && answer.value("ok", false))
            ids[c].push_back(answer["id"]);
          else
            ++failed[c];
        }
      });
    }
    for (auto& t : clients) t.join();
    done = true;
    sampler.join();
    for (int c = 0; c < kClients; ++c) {
      answered.insert(ids[c].begin(), ids[c].end());
      failures += failed[c];
    }
    // Flat: back where it started once the last answers are out, and never
    // more than the clients in flight at once (plus a few being closed).
    EXPECT_TRUE(eventually([&] { return relay.open_descriptors() <= before; }))
        << "open descriptors " << relay.open_descriptors() << " after, " << before << " before";
    EXPECT_LE(most.load(), before + kClients + 16);
    std::printf("descriptors: %d before, %d at most, %d after %d posts\n", before, most.load(),
                relay.open_descriptors(), kPosts);
    // A new client is served at once.
    EXPECT_EQ(request(relay.port(), "POST", "/auth/anonymous").status, 200);
    ASSERT_EQ(relay.stop(), 0);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(answered.size(), static_cast<size_t>(kPosts));
  EXPECT_EQ(stored_ids(dir.path() / "relay.db"), answered);
}

// A client that connects and then sends only `bytes`, never the rest.
class StalledClient {
 public:
  StalledClient(int port, const std::string& bytes) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && !bytes.empty())
      (void)!send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  ~StalledClient() { close(fd_); }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;

  // Whether the relay has closed the connection (answered or not).
  bool closed_by_relay() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return false;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return true;  // end of stream or reset
    }
  }

 private:
  int fd_ = -1;
};

// Slow and idle clients are cut off after their time-outs, at most the cap
// of them are open at once, and everyone else is served meanwhile.
TEST(StalledClientTest, TimeOutsCloseStalledClientsAndTheCapBoundsThem) {
  TempDir dir;
  RelayProcess relay{dir.path(),
                     {"--max-connections", "100", "--header-timeout", "2", "--body-timeout", "2",
                      "--keep-alive", "1", "--idle-timeout", "2", "--signups-per-hour", "1000"}};
  int port = relay.port();
  User user = sign_in(port);
  std::string token = issue_token(port, user);
  const int before = relay.open_descriptors();
  const std::string partial_body =
      "POST /notifyHook HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
      "\r\nContent-Length: 100\r\n\r\n{\"hook_";
  auto kinds = [&](int i) -> std::string {
    switch (i % 4) {
      case 0:
        return "";  // sends nothing
      case 1:
        return "POST /auth/anonymous HTTP/1.1\r\nHost: x";  // headers never end
      case 2:
        return partial_body;  // body never ends
      default:
        return "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";  // then stays idle
    }
  };

  // Under the cap: 60 stalled clients do not keep 60 others from being served.
  std::vector<std::unique_ptr<StalledClient>> stalled;
  for (int i = 0; i < 60; ++i) stalled.push_back(std::make_unique<StalledClient>(port, kinds(i)));
  for (int i = 0; i < 60; ++i) ASSERT_EQ(request(port, "POST", "/auth/anonymous").status, 200) << i;
  EXPECT_TRUE(eventually([&] {
    return std::all_of(stalled.begin(), stalled.end(),
                       [](auto& c) { return c->closed_by_relay(); });
  }));

  // Over it: 200 stalled clients; the relay holds at most 100 of them and
  // the rest wait to be accepted, the 60 others are answered once the first
  // stalled ones have timed out.
  stalled.clear();
  for (int i = 0; i < 200; ++i) stalled.push_back(std::make_unique<StalledClient>(port, kinds(i)));
  std::atomic<int> most{0}, served{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most.load(), relay.open_descriptors());
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> others;
  for (int i = 0; i < 60; ++i)
    others.emplace_back([&] {
      if (request(port, "POST", "/auth/anonymous").status == 200) ++served;
    });
  for (auto& t : others) t.join();
  EXPECT_EQ(served.load(), 60);
  EXPECT_TRUE(eventually(
      [&] {
        return std::all_of(stalled.begin(), stalled.end(),
                           [](auto& c) { return c->closed_by_relay(); });
      },
      20s));
  done = true;
  sampler.join();
  EXPECT_LE(most.load(), before + 100 + 8);
  stalled.clear();
  EXPECT_TRUE(eventually([&] { return relay.open_descriptors() <= before; }));

  // An event stream is never idle: its keep-alives outlast the idle time-out.
  EventStream stream(port, user.id_token);
  ASSERT_TRUE(stream.next_snapshot());
  auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) ASSERT_TRUE(stream.next_message(2000));
  EXPECT_EQ(post_hook(port, token, R"({"hook_event_name":"Stop"})").status, 200);
  ASSERT_TRUE(stream.next_snapshot());
}

}  // namespace
