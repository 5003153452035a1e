// ssh_exec: one command in a channel of its own, without a terminal.
#include "common/utf8.h"
#include "ssh/commands.h"
#include "ssh/connection.h"

namespace plovrin::ssh {

void exec(Done<std::string> done, const SshState& state, const std::string& session_id,
          std::string command, std::optional<bool> stderr_last,
          std::optional<uint32_t> timeout_ms) {
  auto client = get_client(*state, session_id);
  if (!client) return done(fail(client.error()));
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_ms)
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout_ms);
  (*client)->post(
      [done, command = std::move(command), stderr_last, deadline, timeout_ms](Protocol& p) {
        guarded(done, [&] {
          // Collected on the protocol thread until end of file, close or the end
          // of the connection; the result of a cut connection is what came until
          // then.
          auto output = std::make_shared<ExecOutput>();
          output->stderr_last = stderr_last.value_or(false);
          output->deadline = deadline;
          if (timeout_ms)
            output->late = "Exec timed out after " + std::to_string(*timeout_ms) +
                           " ms; the command was hung up and its channel closed";
          output->done = [done](Result<std::string> bytes) {
            guarded(done, [&] {
              if (!bytes) return done(fail(bytes.error()));
              done(into_utf8_lossy(*bytes));
            });
          };
          p.open_channel(output, [done, command, output](Protocol& p, Result<uint32_t> channel) {
            if (!channel) return done(fail("Failed to open exec channel: " + channel.error()));
            const uint32_t number = *channel;
            // Past its deadline while the channel opened: nothing is run on it,
            // and the channel is closed at once.
            if (output->finished) return;
            p.request(
                number,
                [command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); },
                [output, number](Protocol& p, Result<void> sent) {
                  if (sent) return;
                  if (!p.alive()) return output->fail("Exec failed: " + p.error());
                  // The server refused the command (or closed the channel):
                  // nothing more will come on it.
                  output->finish();
                  p.close_channel(number);
                });
          });
        });
      });
}

}  // namespace plovrin::ssh
