// The headless bridge answers through the real table: names, argument
// decoding, and refused calls that leave no trace.
#include <gtest/gtest.h>

#include "bridge_client.h"

namespace plovrin::testing {
namespace {

TEST(Bridge, UnknownCommandsAndMalformedLines) {
  BridgeClient bridge;
  EXPECT_EQ(bridge.call("SSH_EXEC").error, "Command SSH_EXEC not found");
  bridge.send_line("not json");
  EXPECT_EQ(bridge.call("ssh_exec ").error, "Command ssh_exec  not found");
  EXPECT_EQ(bridge.call("plugin:window|hide").error, "Command plugin:window|hide not found");
}

TEST(Bridge, DecodingTable) {
  BridgeClient bridge;
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;  // the exact argument error
  };
  const Case cases[] = {
      {"keychain_get", "{}",
       "invalid args `key` for command `keychain_get`: command keychain_get missing required key "
       "key"},
      {"ssh_connect", R"({"host":"127.0.0.1","port":"22","username":"u","auth":{"Password":"x"}})",
       "invalid args `port` for command `ssh_connect`: invalid type: string \"22\", expected u16"},
      {"ssh_connect", R"({"port":"22"})",
       "invalid args `host` for command `ssh_connect`: command ssh_connect missing required key "
       "host"},
      {"ssh_open_shell", R"({"sessionId":"ssh-1","cols":80.5,"rows":24})",
       "invalid args `cols` for command `ssh_open_shell`: invalid type: floating point `80.5`, "
       "expected u32"},
      {"ssh_open_shell", R"({"sessionId":"ssh-1","cols":-1,"rows":24})",
       "invalid args `cols` for command `ssh_open_shell`: invalid value: integer `-1`, expected "
       "u32"},
      {"local_resize", R"({"sessionId":"local-1","cols":70000,"rows":24})",
       "invalid args `cols` for command `local_resize`: invalid value: integer `70000`, expected "
       "u16"},
      {"local_spawn", R"({"command":"bash"})",
       "invalid args `command` for command `local_spawn`: invalid type: string \"bash\", expected "
       "a sequence"},
      {"tmux_local_rename_session", R"({"oldName":"a"})",
       "invalid args `newName` for command `tmux_local_rename_session`: command "
       "tmux_local_rename_session missing required key newName"},
  };
  for (const auto& c : cases) {
    auto a = bridge.call(c.cmd, Json::parse(c.args));
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.error, c.error) << c.cmd << " " << c.args;
  }
  // 70000 fits the 32 bits of tmux_local_resize_window: whatever it answers,
  // it is not an argument error.
  auto wide = bridge.call("tmux_local_resize_window",
                          Json::parse(R"({"sessionName":"none","cols":70000,"rows":24})"));
  EXPECT_EQ(wide.error.find("invalid args"), std::string::npos) << wide.error;
  // Extra keys change nothing; a call with only a start line missing is fine.
  auto extra =
      bridge.call("ssh_shell_close", Json::parse(R"({"shellId":"shell-9","state":1,"app":2})"));
  EXPECT_TRUE(extra.ok) << extra.error;
  EXPECT_TRUE(bridge.events("ssh-status").empty()) << "refused calls emit nothing";
}

// What crashed the bridge before: each gets an answer with its id, or (without
// an id to answer to) a refusal on standard error, and the bridge lives on.
TEST(Bridge, HostileEnvelopesAreAnsweredAndTheBridgeLivesOn) {
  BridgeClient bridge;
  auto deep = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":9001,"cmd":"keychain_get","args":{"key":"k"},"bytes":"yes"})",
       "malformed call: bytes must be a boolean"},
      {R"({"id":9002,"cmd":42})", "malformed call: cmd must be a string"},
      {R"({"id":9003,"cmd":null})", "malformed call: cmd must be a string"},
      {R"({"id":9004,"cmd":"keychain_get","args":)" + deep(50'000) + "}",
       "malformed call: nested deeper than 256 levels"},
      {R"({"id":9005,"cmd":"keychain_get","args":{"key":)" + deep(100'000) + "}}",
       "malformed call: nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    bridge.send_line(c.line);
    auto a = bridge.wait(std::stoll(c.line.substr(6, 4)));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
  }
  bridge.send_line(deep(100'000));  // no id: refused on standard error
  bridge.send_line("{\"cmd\":");
  EXPECT_EQ(bridge.call("SSH_EXEC").error, "Command SSH_EXEC not found") << "still answering";
}

}  // namespace
}  // namespace plovrin::testing
