// The keychain commands through the real bridge against gnome-keyring's Secret
// Service, cross-checked with secret-tool. Run by run_with_keyring.sh.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>

#include <filesystem>

#include "bridge_client.h"

namespace plovrin::testing {
namespace {

constexpr const char* kAttributes = "service com.kestrano.plovrin account ";

struct Output {
  int status = -1;
  std::string text;
};

// Keys in these tests are plain words, safe on a shell command line.
Output secret_tool(const std::string& args) {
  Output out;
  FILE* pipe = popen(("secret-tool " + args + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.text.append(buffer, n);
  int status = pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

Output lookup(const std::string& key) {
  return secret_tool("lookup " + std::string(kAttributes) + key);
}

// How many items hold (service, key), locked ones included.
int count_items(const std::string& key) {
  auto found = secret_tool("search --all " + std::string(kAttributes) + key);
  int items = 0;
  for (size_t start = 0; start < found.text.size();) {
    size_t end = found.text.find('\n', start);
    if (end == std::string::npos) end = found.text.size();
    if (found.text.compare(start, 2, "[/") == 0) ++items;
    start = end + 1;
  }
  return items;
}

void store_outside(const std::string& key, const std::string& secret) {
  FILE* pipe =
      popen(("secret-tool store --label=outside " + std::string(kAttributes) + key).c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  fwrite(secret.data(), 1, secret.size(), pipe);
  ASSERT_EQ(pclose(pipe), 0);
}

TEST(Keychain, SecretsRoundTripExactly) {
  BridgeClient bridge;
  const std::string key = "server-passphrase-roundtrip";
  const std::string value =
      "パスフレーズ「鍵」\n-----BEGIN OPENSSH PRIVATE KEY-----\r\n\"quoted\" 'single' \\ $HOME\n"
      "末尾の空白 \t\n";
  auto saved = bridge.call("keychain_save", {{"key", key}, {"value", value}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_TRUE(saved.value.is_null());
  auto got = bridge.call("keychain_get", {{"key", key}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value, value);
  auto outside = lookup(key);
  EXPECT_EQ(outside.status, 0);
  EXPECT_EQ(outside.text, value);

  // A second save replaces the secret of the one entry; the empty text is a secret too.
  ASSERT_TRUE(bridge.call("keychain_save", {{"key", key}, {"value", ""}}).ok);
  EXPECT_EQ(bridge.call("keychain_get", {{"key", key}}).value, "");
  EXPECT_EQ(count_items(key), 1);
}

TEST(Keychain, MissingEntriesAreNullAndDeleteSucceedsTwice) {
  BridgeClient bridge;
  auto never = bridge.call("keychain_get", {{"key", "server-password-never-saved"}});
  ASSERT_TRUE(never.ok) << never.error;
  EXPECT_TRUE(never.value.is_null());
  EXPECT_TRUE(bridge.call("keychain_delete", {{"key", "server-password-never-saved"}}).ok);

  const std::string key = "server-password-deleted";
  ASSERT_TRUE(bridge.call("keychain_save", {{"key", key}, {"value", "pw"}}).ok);
  for (int i = 0; i < 2; ++i) {
    auto deleted = bridge.call("keychain_delete", {{"key", key}});
    ASSERT_TRUE(deleted.ok) << deleted.error;
    EXPECT_TRUE(deleted.value.is_null());
  }
  EXPECT_TRUE(bridge.call("keychain_get", {{"key", key}}).value.is_null());
  EXPECT_NE(lookup(key).status, 0);
}

// Nothing is cached: an entry written by another program is read at the next
// call, and deleting removes it from the store.
TEST(Keychain, EntriesWrittenOutsideAreSeen) {
  BridgeClient bridge;
  const std::string key = "server-key-outside";
  EXPECT_TRUE(bridge.call("keychain_get", {{"key", key}}).value.is_null());
  store_outside(key, "from secret-tool");
  EXPECT_EQ(bridge.call("keychain_get", {{"key", key}}).value, "from secret-tool");
  // Saving over it leaves that one entry, holding the new secret.
  ASSERT_TRUE(bridge.call("keychain_save", {{"key", key}, {"value", "from Orvella"}}).ok);
  EXPECT_EQ(bridge.call("keychain_get", {{"key", key}}).value, "from Orvella");
  EXPECT_EQ(lookup(key).text, "from Orvella");
  EXPECT_EQ(count_items(key), 1);
  ASSERT_TRUE(bridge.call("keychain_delete", {{"key", key}}).ok);
  EXPECT_NE(lookup(key).status, 0);
}

TEST(Keychain, KeysThatNameNoEntryAreRefused) {
  BridgeClient bridge;
  store_outside("a", "kept");
  for (const std::string& key : {std::string(), std::string("a\0b", 3)}) {
    for (const auto& [cmd, args] : {std::pair<std::string, Json>{"keychain_get", {{"key", key}}},
                                    {"keychain_save", {{"key", key}, {"value", "x"}}},
                                    {"keychain_delete", {{"key", key}}}}) {
      auto a = bridge.call(cmd, args);
      ASSERT_FALSE(a.ok) << cmd;
      EXPECT_TRUE(a.error.starts_with("Keyring error: ")) << a.error;
    }
  }
  // The key with a NUL did not reach the entry of its first part.
  EXPECT_EQ(lookup("a").text, "kept");
}

// No Secret Service: the address leads nowhere, or the bus has no such service.
// Each call fails with the store's reason instead of waiting.
TEST(Keychain, ServiceDownFailsClearly) {
  std::vector<std::string> buses = {"unix:path=/nonexistent/plovrin/bus"};
  if (const char* bare = std::getenv("PLOVRIN_BARE_BUS"); bare && *bare) buses.push_back(bare);
  ASSERT_EQ(buses.size(), 2u) << "run by run_with_keyring.sh";
  for (const auto& bus : buses) {
    BridgeClient bridge({"DBUS_SESSION_BUS_ADDRESS=" + bus});
    const std::pair<std::string, Json> calls[] = {
        {"keychain_get", {{"key", "k"}}},
        {"keychain_save", {{"key", "k"}, {"value", "secret-value"}}},
        {"keychain_delete", {{"key", "k"}}},
    };
    const char* prefixes[] = {"Failed to get: ", "Failed to save: ", "Failed to delete: "};
    for (int i = 0; i < 3; ++i) {
      auto a = bridge.call(calls[i].first, calls[i].second, std::chrono::seconds(30));
      ASSERT_FALSE(a.ok) << bus;
      EXPECT_TRUE(a.error.starts_with(prefixes[i])) << a.error;
      EXPECT_GT(a.error.size(), std::string(prefixes[i]).size()) << "names the cause";
      EXPECT_EQ(a.error.find("secret-value"), std::string::npos);
    }
  }
}

// A bus that takes the connection and then never speaks: the calls are given
// up at the store's deadline (the three in parallel, so the wait is paid once).
TEST(Keychain, AServiceThatNeverAnswersIsGivenUp) {
  std::string dir = (std::filesystem::temp_directory_path() / "plovrin-silent-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string socket_path = dir + "/bus";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  {
    BridgeClient bridge(
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket_path, "XDG_DATA_HOME=" + dir});
    auto sent = std::chrono::steady_clock::now();
    int64_t ids[] = {bridge.send("keychain_get", {{"key", "k"}}),
                     bridge.send("keychain_save", {{"key", "k"}, {"value", "secret-value"}}),
                     bridge.send("keychain_delete", {{"key", "k"}})};
    // An account secret is still kept: a bus that does not answer has no keychain to offer.
    int64_t account = bridge.send("account_secret_save", {{"key", "k"}, {"value", "secret-value"}});
    // More waiting calls than the bridge has workers: they hold none of them,
    // so a call of another kind answers at once.
    std::vector<int64_t> more;
    for (int i = 0; i < 40; ++i) more.push_back(bridge.send("keychain_get", {{"key", "k"}}));
    // Answered before any of the waiting calls is given up, however slow the
    // machine is: it waited behind none of them.
    auto spawned = bridge.call("local_spawn", {{"command", {"true"}}});
    EXPECT_TRUE(spawned.ok) << spawned.error;
    int answered_first = 0;
    for (auto id : ids) {
      try {
        bridge.wait(id, std::chrono::milliseconds(0));
        ++answered_first;
      } catch (const std::runtime_error&) {
        // still waiting for the bus, as it should be
      }
    }
    EXPECT_EQ(answered_first, 0) << "the spawn was answered only after the bus's deadline";
    const char* errors[] = {"Failed to get: ", "Failed to save: ", "Failed to delete: "};
    for (auto id : more) EXPECT_FALSE(bridge.wait(id, std::chrono::seconds(60)).ok);
    for (int i = 0; i < 3; ++i) {
      auto a = bridge.wait(ids[i], std::chrono::seconds(60));
      ASSERT_FALSE(a.ok);
      EXPECT_EQ(a.error,
                std::string(errors[i]) + "the Secret Service did not answer within 10 seconds");
    }
    auto kept = bridge.wait(account, std::chrono::seconds(60));
    ASSERT_TRUE(kept.ok) << kept.error;
    EXPECT_EQ(kept.value["store"], "file");
    // The deadline holds: every answer came at about 10 s, none much later.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20));
  }
  close(listener);
  std::filesystem::remove_all(dir);
}

// The account commands: the keychain where the bus has a Secret Service, the
// user's private file where it has none; each answer says which.
class AccountSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    data = (std::filesystem::temp_directory_path() / "plovrin-account-XXXXXX").string();
    ASSERT_NE(mkdtemp(data.data()), nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(data); }
  std::vector<std::string> env(const std::string& bus = "") const {
    std::vector<std::string> e = {"XDG_DATA_HOME=" + data};
    if (!bus.empty()) e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    return e;
  }
  std::filesystem::path file() const {
    return std::filesystem::path(data) / "com.kestrano.plovrin/private/secrets.json";
  }
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  std::string data;
};

TEST_F(AccountSecrets, WithoutASecretServiceTheFileKeepsThemAcrossStarts) {
  const char* bare = std::getenv("PLOVRIN_BARE_BUS");
  ASSERT_TRUE(bare && *bare) << "run by run_with_keyring.sh";
  for (const std::string bus :
       {std::string(bare), std::string("unix:path=/nonexistent/plovrin/bus")}) {
    const std::string key = "relay-refresh-token:http://127.0.0.1:8787";
    const std::string secret = "tok\"en\n秘密";
    {
      BridgeClient first(env(bus));
      auto none = first.call("account_secret_get", {{"key", key}});
      ASSERT_TRUE(none.ok) << none.error;
      EXPECT_EQ(none.value,
                (Json{{"value", nullptr}, {"store", "file"}, {"path", file().string()}}));
      auto saved = first.call("account_secret_save", {{"key", key}, {"value", secret}});
      ASSERT_TRUE(saved.ok) << saved.error;
      EXPECT_EQ(saved.value, (Json{{"store", "file"}, {"path", file().string()}}));
    }
    EXPECT_EQ(mode(file()), 0600u) << bus;
    EXPECT_EQ(mode(file().parent_path()), 0700u) << bus;
    {
      BridgeClient second(env(bus));
      auto got = second.call("account_secret_get", {{"key", key}});
      ASSERT_TRUE(got.ok) << got.error;
      EXPECT_EQ(got.value, (Json{{"value", secret}, {"store", "file"}, {"path", file().string()}}))
          << bus;
      ASSERT_TRUE(second.call("account_secret_delete", {{"key", key}}).ok);
      EXPECT_EQ(second.call("account_secret_get", {{"key", key}}).value["value"], nullptr);
    }
    EXPECT_FALSE(std::filesystem::exists(file())) << "nothing left in it";
  }
}

TEST_F(AccountSecrets, WithASecretServiceTheKeychainKeepsThemAndTakesOverTheFile) {
  const std::string key = "account-moved";
  // An earlier run without a keychain left it in the file.
  {
    BridgeClient without(env(std::getenv("PLOVRIN_BARE_BUS")));
    ASSERT_TRUE(without.call("account_secret_save", {{"key", key}, {"value", "from-file"}}).ok);
  }
  ASSERT_TRUE(std::filesystem::exists(file()));
  BridgeClient bridge(env());
  auto got = bridge.call("account_secret_get", {{"key", key}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value,
            (Json{{"value", "from-file"}, {"store", "file"}, {"path", file().string()}}));
  auto saved = bridge.call("account_secret_save", {{"key", key}, {"value", "in-keychain"}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value, (Json{{"store", "keychain"}}));
  EXPECT_EQ(lookup(key).text, "in-keychain");
  EXPECT_FALSE(std::filesystem::exists(file())) << "no copy stays in the file";
  EXPECT_EQ(bridge.call("account_secret_get", {{"key", key}}).value,
            (Json{{"value", "in-keychain"}, {"store", "keychain"}}));
  ASSERT_TRUE(bridge.call("account_secret_delete", {{"key", key}}).ok);
  EXPECT_EQ(count_items(key), 0);
}

// Stand-ins for the file that the reader must not wait on or trust: a FIFO
// (nothing writes it; a plain open would wait for ever), and a file past the
// bound. Other commands are answered meanwhile, and saves that cannot be read
// back are refused up front.
TEST_F(AccountSecrets, TheFileIsNeverWaitedOnAndNeverWrittenPastWhatIsRead) {
  std::filesystem::create_directories(file().parent_path());
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  {
    BridgeClient bridge(env(std::getenv("PLOVRIN_BARE_BUS")));
    int64_t get = bridge.send("account_secret_get", {{"key", "k"}});
    auto spawned = bridge.call("local_spawn", {{"command", {"true"}}}, std::chrono::seconds(10));
    EXPECT_TRUE(spawned.ok) << spawned.error;
    Answer got;
    try {
      got = bridge.wait(get, std::chrono::seconds(10));
    } catch (const std::runtime_error&) {
      // Let a reader that waits on the FIFO go, so the bridge can end.
      int fd = open(file().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
      FAIL() << "account_secret_get waited on a FIFO";
    }
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.error, "Failed to get: cannot read " + file().string() + ": not a regular file");
    auto saved = bridge.call("account_secret_save", {{"key", "k"}, {"value", "v"}});
    EXPECT_FALSE(saved.ok);
  }
  std::filesystem::remove(file());

  BridgeClient bridge(env(std::getenv("PLOVRIN_BARE_BUS")));
  ASSERT_TRUE(bridge.call("account_secret_save", {{"key", "kept"}, {"value", "v"}}).ok);
  auto huge =
      bridge.call("account_secret_save", {{"key", "huge"}, {"value", std::string(2'000'000, 'x')}});
  ASSERT_FALSE(huge.ok);
  EXPECT_EQ(huge.error, "Failed to save: the secrets file would pass 1 MiB");
  // Refused without harm: the file reads and takes saves as before.
  EXPECT_EQ(bridge.call("account_secret_get", {{"key", "kept"}}).value["value"], "v");
  EXPECT_TRUE(bridge.call("account_secret_save", {{"key", "next"}, {"value", "w"}}).ok);
  EXPECT_EQ(bridge.call("account_secret_get", {{"key", "huge"}}).value["value"], nullptr);
}

// A file cut short (a full disk, an editor) is not taken for an empty one: it
// is kept beside itself, the call that met it says where, and saves go on in
// a new file.
TEST_F(AccountSecrets, AnUnreadableFileIsKeptAsideAndSaid) {
  BridgeClient bridge(env(std::getenv("PLOVRIN_BARE_BUS")));
  ASSERT_TRUE(bridge.call("account_secret_save", {{"key", "a"}, {"value", "first"}}).ok);
  ASSERT_TRUE(bridge.call("account_secret_save", {{"key", "b"}, {"value", "second"}}).ok);
  auto size = std::filesystem::file_size(file());
  std::filesystem::resize_file(file(), size / 2);
  std::string cut;
  {
    FILE* f = std::fopen(file().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) cut.append(buffer, n);
    std::fclose(f);
  }

  auto got = bridge.call("account_secret_get", {{"key", "a"}});
  ASSERT_FALSE(got.ok);
  EXPECT_TRUE(got.error.starts_with("Failed to get: " + file().string() +
                                    " could not be read; it was kept as " + file().string() +
                                    ".unreadable-"))
      << got.error;
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
    if (entry.path().filename().string().starts_with("secrets.json.unreadable-"))
      aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(got.error.find(aside[0].string()), std::string::npos);
  EXPECT_EQ(mode(aside[0]), 0600u);

  ASSERT_TRUE(bridge.call("account_secret_save", {{"key", "c"}, {"value", "third"}}).ok);
  EXPECT_EQ(bridge.call("account_secret_get", {{"key", "c"}}).value["value"], "third");
  std::string kept;
  {
    FILE* f = std::fopen(aside[0].c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) kept.append(buffer, n);
    std::fclose(f);
  }
  EXPECT_EQ(kept, cut) << "the unreadable file is kept as it was";

  // A save that meets one goes on in a new file, and its answer says where
  // the old one went.
  std::filesystem::resize_file(file(), 3);
  auto saved = bridge.call("account_secret_save", {{"key", "d"}, {"value", "fourth"}});
  ASSERT_TRUE(saved.ok) << saved.error;
  ASSERT_TRUE(saved.value.contains("setAside")) << saved.value.dump();
  EXPECT_TRUE(saved.value["setAside"].get<std::string>().starts_with(
      file().string() + " could not be read; it was kept as " + file().string() + ".unreadable-"));
  EXPECT_EQ(bridge.call("account_secret_get", {{"key", "d"}}).value["value"], "fourth");
}

// Two processes on one data directory (two login sessions, the application
// and a bridge) saving at once: every save answered ok is there afterwards.
TEST_F(AccountSecrets, TwoProcessesSavingAtOnceLoseNothing) {
  constexpr int kEach = 100;
  BridgeClient first(env(std::getenv("PLOVRIN_BARE_BUS")));
  BridgeClient second(env(std::getenv("PLOVRIN_BARE_BUS")));
  std::vector<std::pair<int64_t, int64_t>> ids;
  for (int i = 0; i < kEach; ++i) {
    auto value = std::to_string(i);
    ids.emplace_back(
        first.send("account_secret_save", {{"key", "first-" + value}, {"value", value}}),
        second.send("account_secret_save", {{"key", "second-" + value}, {"value", value}}));
  }
  std::vector<std::string> saved;
  for (int i = 0; i < kEach; ++i) {
    auto a = first.wait(ids[i].first, std::chrono::seconds(60));
    auto b = second.wait(ids[i].second, std::chrono::seconds(60));
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(b.ok) << b.error;
    if (a.ok) saved.push_back("first-" + std::to_string(i));
    if (b.ok) saved.push_back("second-" + std::to_string(i));
  }
  int lost = 0;
  for (const auto& key : saved) {
    auto got = first.call("account_secret_get", {{"key", key}});
    if (!got.ok || got.value["value"] != key.substr(key.find('-') + 1)) ++lost;
  }
  EXPECT_EQ(lost, 0) << "saves answered ok and lost, of " << saved.size();
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("secrets.json.new"))
        << "a temporary file was left: " << entry.path();
}

}  // namespace
}  // namespace plovrin::testing
