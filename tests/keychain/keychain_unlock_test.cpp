// A locked keyring is unlocked when a secret is needed: the Secret Service
// shows its own prompt, which this test answers with gcr's mock prompter on
// the test's own session bus. Run by run_with_keyring.sh, whose keyring daemon
// this test replaces with one that asks the mock prompter.
#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bridge_client.h"

namespace plovrin::testing {
namespace {

constexpr const char* kPassword = "keyring-password";

// The pid of the process that owns the Secret Service's bus name, 0 if none.
long service_owner() {
  FILE* pipe = popen(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets "
      "2>/dev/null",
      "r");
  if (!pipe) return 0;
  char line[256] = {};
  long pid = 0;
  if (fgets(line, sizeof line, pipe)) std::sscanf(line, "(uint32 %ld,)", &pid);
  pclose(pipe);
  return pid;
}

// Locks the default collection (the one the entries went to) through the
// service's own Lock call.
bool lock_default() {
  FILE* pipe = popen(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null",
      "r");
  if (!pipe) return false;
  char line[512] = {};
  char path[256] = {};
  bool read =
      fgets(line, sizeof line, pipe) && std::sscanf(line, "(objectpath '%255[^']',)", path) == 1;
  pclose(pipe);
  if (!read || std::string(path) == "/") return false;
  std::string lock = std::string(
                         "gdbus call --session --dest org.freedesktop.secrets "
                         "--object-path /org/freedesktop/secrets "
                         "--method org.freedesktop.Secret.Service.Lock \"['") +
                     path + "']\" >/dev/null";
  return std::system(lock.c_str()) == 0;
}

// gnome-keyring-daemon in the foreground with no keyring yet (a data
// directory of its own), asking the mock prompter; stopped by its pid.
class PromptingKeyring {
 public:
  PromptingKeyring(const std::string& prompter, const std::filesystem::path& data) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("GNOME_KEYRING_TEST_PROMPTER", prompter.c_str(), 1);
      setenv("XDG_DATA_HOME", data.c_str(), 1);
      execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--replace",
             "--components=secrets", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~PromptingKeyring() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Waits until it owns the service's name.
  bool ready() const {
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (service_owner() == pid_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

TEST(KeychainLocked, ALockedKeyringIsUnlockedThroughItsPromptAndADeclineIsSaid) {
  const char* prompter = gcr_mock_prompter_start();
  ASSERT_NE(prompter, nullptr);
  std::string data = (std::filesystem::temp_directory_path() / "plovrin-unlock-XXXXXX").string();
  ASSERT_NE(mkdtemp(data.data()), nullptr);
  {
    PromptingKeyring keyring(prompter, data);
    ASSERT_TRUE(keyring.ready()) << "gnome-keyring-daemon did not take the service";
    // Under AddressSanitizer the bridge records whole allocation stacks, so
    // that libsecret's own leaks of the prompt path (tests/sanitizers/lsan.supp)
    // are matched by library.
    const char* asan = std::getenv("ASAN_OPTIONS");
    BridgeClient bridge(
        {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0"});
    const std::string key = "server-password-locked";
    // The first entry makes the login keyring, whose password the service asks.
    gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
    auto first =
        bridge.call("keychain_save", {{"key", key}, {"value", "pw"}}, std::chrono::seconds(60));
    ASSERT_TRUE(first.ok) << first.error;
    ASSERT_FALSE(gcr_mock_prompter_is_expecting()) << "no keyring was made";

    // Locked by the service's own Lock call; the prompt is answered.
    ASSERT_TRUE(lock_default());
    gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
    auto got = bridge.call("keychain_get", {{"key", key}}, std::chrono::seconds(60));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.value, "pw");
    EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << "the service was never asked to unlock";

    // Declined: every command says what is wrong, and nothing changes.
    const std::pair<std::string, Json> calls[] = {
        {"keychain_get", {{"key", key}}},
        {"keychain_save", {{"key", key}, {"value", "new"}}},
        {"keychain_save", {{"key", "server-password-new"}, {"value", "new"}}},
        {"keychain_delete", {{"key", key}}},
        {"account_secret_get", {{"key", key}}},
    };
    const char* prefixes[] = {"Failed to get: ", "Failed to save: ", "Failed to save: ",
                              "Failed to delete: ", "Failed to get: "};
    for (size_t i = 0; i < std::size(calls); ++i) {
      ASSERT_TRUE(lock_default());
      gcr_mock_prompter_expect_password_cancel();
      auto declined = bridge.call(calls[i].first, calls[i].second, std::chrono::seconds(60));
      ASSERT_FALSE(declined.ok) << calls[i].first;
      EXPECT_EQ(declined.error,
                std::string(prefixes[i]) + "the keyring is locked, and unlocking it was declined")
          << calls[i].first;
      EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << calls[i].first;
    }

    // A new entry goes into the locked default collection once it is unlocked.
    ASSERT_TRUE(lock_default());
    gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
    auto added = bridge.call("keychain_save", {{"key", "server-password-new"}, {"value", "new"}},
                             std::chrono::seconds(60));
    ASSERT_TRUE(added.ok) << added.error;
    EXPECT_EQ(bridge.call("keychain_get", {{"key", "server-password-new"}}).value, "new");
    EXPECT_EQ(bridge.call("keychain_get", {{"key", key}}).value, "pw") << "kept through declines";
  }
  gcr_mock_prompter_stop();
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace plovrin::testing
