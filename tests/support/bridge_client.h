#pragma once
// Drives a real plovrin-bridge process from a test: sends calls, waits for
// their answers and for events. Every wait has a deadline, so a missing answer
// fails the test instead of hanging it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/json.h"

namespace plovrin::testing {

struct Answer {
  bool ok = false;
  Json value;         // when ok
  std::string error;  // when not
  // Bytes of event lines the client had read when this answer came: what the
  // answer waited behind, measured against `event_bytes()` when it was sent.
  size_t event_bytes = 0;
};

class BridgeClient {
 public:
  // Starts the bridge with `env` added to this process's environment.
  explicit BridgeClient(std::vector<std::string> env = {});
  ~BridgeClient();  // closes its input and waits for the process

  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // Sends a call and returns its id without waiting.
  int64_t send(const std::string& cmd, const Json& args = Json::object());
  // Waits for the answer to `id`; throws std::runtime_error after `timeout`.
  Answer wait(int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // send + wait.
  Answer call(const std::string& cmd, const Json& args = Json::object(),
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits for the first not yet taken event named `name` whose payload matches
  // `match` (nullptr: any); takes it from the queue. nullopt after `timeout`.
  std::optional<Json> wait_event(const std::string& name,
                                 std::function<bool(const Json&)> match = nullptr,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Events received so far and not yet taken, in arrival order.
  std::vector<Json> events(const std::string& name);
  // Records a file as dropped onto the window (what a real drop does).
  void drop(const std::string& path);
  // Raw line to the bridge's standard input.
  void send_line(const std::string& line);

  // While held, the client reads nothing of the bridge's output (a consumer
  // that has stopped); what the bridge wrote waits in the pipe and in the bridge.
  void hold_output(bool held);
  // Event lines are counted but not kept (a test of a flood that reads only
  // the answers); `wait_event` then finds nothing.
  void discard_events(bool discard);
  // Bytes of event lines read so far.
  size_t event_bytes();

  pid_t pid() const { return pid_; }

 private:
  void read_loop();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int64_t next_id_ = 1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<int64_t, Answer> answers_;
  std::deque<std::pair<std::string, Json>> events_;
  bool closed_ = false;
  bool held_ = false;
  bool discard_ = false;
  size_t event_bytes_ = 0;
};

// Resident memory of a process in bytes (VmRSS), 0 when it is gone.
size_t resident_bytes(pid_t pid);

// Path of the plovrin-bridge binary (from the PLOVRIN_BRIDGE environment
// variable that CTest sets, or next to the test binary).
std::string bridge_path();

}  // namespace plovrin::testing
