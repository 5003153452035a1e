// The headless bridge answers through the real table.
#include <gtest/gtest.h>

#include "bridge_client.h"

namespace plovrin::testing {
namespace {

TEST(Bridge, UnknownCommandsAndMalformedLines) {
  BridgeClient bridge;
  auto a = bridge.call("SSH_EXEC", Json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Command SSH_EXEC not found");
  bridge.send_line("not json");
  auto b = bridge.call("ssh_exec ", Json::object());
  EXPECT_EQ(b.error, "Command ssh_exec  not found");
}

}  // namespace
}  // namespace plovrin::testing
