#pragma once
// What the SSH tests share: a bridge pointed at a test's own HOME, and calls
// that connect to a fixture sshd.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "bridge_client.h"
#include "sshd_fixture.h"

namespace plovrin::testing {

inline Json password_auth() { return Json{{"Password", TestUser::get().password}}; }
inline Json key_auth(const std::string& key, Json passphrase = nullptr) {
  return Json{{"PrivateKey", Json{{"key", key}, {"passphrase", passphrase}}}};
}

// One sshd and one bridge whose HOME is the fixture's.
class SshTest : public ::testing::Test {
 protected:
  explicit SshTest(std::vector<std::string> extra_config = {})
      : sshd(std::move(extra_config)), bridge(sshd.env()) {}

  Answer connect(const Json& auth, const std::string& host = "127.0.0.1", int port = -1) {
    return bridge.call("ssh_connect", {{"host", host},
                                       {"port", port < 0 ? sshd.port() : port},
                                       {"username", TestUser::get().name},
                                       {"auth", auth}});
  }
  // Connects with the ed25519 key (works whether or not passwords do).
  std::string connected() {
    auto a = connect(key_auth(TestKeys::get().ed25519));
    EXPECT_TRUE(a.ok) << a.error;
    return a.ok ? a.value.get<std::string>() : "";
  }
  std::string open_shell(const std::string& session, int cols = 80, int rows = 24) {
    auto a =
        bridge.call("ssh_open_shell", {{"sessionId", session}, {"cols", cols}, {"rows", rows}});
    EXPECT_TRUE(a.ok) << a.error;
    return a.ok ? a.value.get<std::string>() : "";
  }
  Answer exec(const std::string& session, const std::string& command) {
    return bridge.call("ssh_exec", {{"sessionId", session}, {"command", command}});
  }
  void write(const std::string& shell, const std::string& data) {
    auto a = bridge.call("ssh_shell_write", {{"shellId", shell}, {"data", data}});
    EXPECT_TRUE(a.ok) << a.error;
  }
  // Collects the shell's output until it contains `needle`; empty on timeout.
  std::string output_until(const std::string& shell, const std::string& needle,
                           std::vector<std::string>* chunks = nullptr) {
    std::string all;
    while (all.find(needle) == std::string::npos) {
      auto e = bridge.wait_event(
          "ssh-shell-output", [&](const Json& p) { return p["shellId"] == shell; },
          std::chrono::seconds(30));
      if (!e) return "";
      all += (*e)["data"].get<std::string>();
      if (chunks) chunks->push_back((*e)["data"].get<std::string>());
    }
    return all;
  }
  bool has_password() const { return !TestUser::get().password.empty(); }

  SshdFixture sshd;
  BridgeClient bridge;
};

}  // namespace plovrin::testing
