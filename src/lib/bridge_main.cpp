// plovrin-bridge: the real command table and dispatcher without a window.
// Reads one call per line on standard input,
//   {"id": 1, "cmd": "ssh_connect", "args": {...}}
// and writes each answer and each broadcast event as one JSON line:
//   {"id": 1, "ok": true, "value": ...} / {"id": 1, "ok": false, "error": "..."}
//   {"event": "ssh-status", "payload": {...}}
// A line {"drop": "/path"} records a file as dropped onto the window, as the
// desktop host does on a real drop. End of input waits for running calls.
#include <glib.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "lib/commands.h"
#include "lib/dispatcher.h"

namespace plovrin {
namespace {

class LineHost final : public Host {
 public:
  void emit(std::string_view event, const Json& payload) override {
    write(Json{{"event", event}, {"payload", payload}});
  }
  std::filesystem::path cache_dir() const override { return g_get_user_cache_dir(); }
  bool was_dropped(const std::filesystem::path& path) const override {
    std::lock_guard hold(lock_);
    return dropped_.count(path) > 0;
  }
  void add_dropped(std::string path) {
    std::lock_guard hold(lock_);
    dropped_.insert(std::move(path));
  }
  void write(const Json& line) {
    std::string text = to_wire(line);
    text += '\n';
    std::lock_guard hold(out_lock_);
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

 private:
  mutable std::mutex lock_;
  std::set<std::filesystem::path> dropped_;
  std::mutex out_lock_;
};

}  // namespace
}  // namespace plovrin

int main() {
  using namespace plovrin;
  std::ios::sync_with_stdio(false);
  LineHost host;
  Dispatcher dispatcher(command_table(),
                        Context{host, ssh::create_ssh_state(), local::create_local_state()},
                        std::max(16u, std::thread::hardware_concurrency() * 2));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto message = Json::parse(line, nullptr, false);
    if (!message.is_object()) {
      host.write(Json{{"id", nullptr}, {"ok", false}, {"error", "malformed call"}});
      continue;
    }
    if (message.contains("drop") && message["drop"].is_string()) {
      host.add_dropped(message["drop"].get<std::string>());
      continue;
    }
    Json id = message.value("id", Json(nullptr));
    Call call{message.value("cmd", std::string()), message.value("args", Json::object()),
              message.value("bytes", false)};
    std::string name = call.name;
    auto reply = [&host, id](Result<Json> result) {
      if (result) {
        host.write(Json{{"id", id}, {"ok", true}, {"value", std::move(*result)}});
      } else {
        host.write(Json{{"id", id}, {"ok", false}, {"error", result.error()}});
      }
    };
    if (!dispatcher.dispatch(std::move(call), reply)) reply(fail(command_not_found(name)));
  }
  dispatcher.join();
  return 0;
}
