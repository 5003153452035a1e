// Interactive shells against a real sshd, through the bridge.
#include "ssh_env.h"

namespace plovrin::testing {
namespace {

class ShellTest : public SshTest {};

TEST_F(ShellTest, RoundTripAndResize) {
  auto session = connected();
  auto shell = open_shell(session, 100, 40);
  write(shell, "stty size; echo do''ne\n");
  auto out = output_until(shell, "done");
  EXPECT_NE(out.find("40 100"), std::string::npos) << out;
  auto r = bridge.call("ssh_shell_resize", {{"shellId", shell}, {"cols", 120}, {"rows", 50}});
  ASSERT_TRUE(r.ok) << r.error;
  write(shell, "stty size; echo ag''ain\n");
  out = output_until(shell, "again");
  EXPECT_NE(out.find("50 120"), std::string::npos) << out;
}

}  // namespace
}  // namespace plovrin::testing
