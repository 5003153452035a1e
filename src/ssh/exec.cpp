// ssh_exec: one command in a channel of its own, without a terminal.
#include "ssh/commands.h"
#include "ssh/connection.h"
#include "ssh/utf8.h"

namespace plovrin::ssh {

Result<std::string> exec(const SshState& state, const std::string& session_id,
                         const std::string& command) {
  auto client = get_client(*state, session_id);
  if (!client) return fail(client.error());
  auto output = std::make_shared<ExecOutput>();
  auto done = output->done.get_future();
  auto started = (*client)->call<Result<void>>([&](Protocol& p) -> Result<void> {
    auto channel = p.open_channel(output);
    if (!channel) return fail("Failed to open exec channel: " + channel.error());
    ssh_channel ch = p.channel(*channel);
    if (ch && ssh_channel_request_exec(ch, command.c_str()) == SSH_OK) return {};
    if (!p.alive()) return fail("Exec failed: " + p.error());
    // The server refused the command (or closed the channel): nothing more
    // will come on it.
    output->finish();
    p.close_channel(*channel);
    return {};
  });
  if (!started) return fail(started.error());
  // Collected on the protocol thread until end of file, close or the end of
  // the connection; the result of a cut connection is what came until then.
  return into_utf8_lossy(done.get());
}

}  // namespace plovrin::ssh
