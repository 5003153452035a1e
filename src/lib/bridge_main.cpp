// plovrin-bridge: the real command table and dispatcher without a window.
// Reads one call per line on standard input,
//   {"id": 1, "cmd": "ssh_connect", "args": {...}}
// and writes each answer and each broadcast event as one JSON line:
//   {"id": 1, "ok": true, "value": ...} / {"id": 1, "ok": false, "error": "..."}
//   {"event": "ssh-status", "payload": {...}}
// A line {"drop": "/path"} records a file as dropped onto the window, as the
// desktop host does on a real drop. End of input waits for running calls to
// be answered, then closes the connections and local sessions and exits.
#include <glib.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "framework/envelope.h"
#include "framework/fd_write.h"
#include "framework/flow_control.h"
#include "lib/commands.h"
#include "lib/dispatcher.h"
#include "lib/shutdown.h"

namespace plovrin {
namespace {

// Writes every line from one thread of its own, in the order they were queued.
// Output streams count what they have queued and not yet written, each and
// all together (FlowControl): a reader of standard output that falls behind
// pauses the producers, not the memory, and an answer waits behind a bounded
// amount of output. A short line with nothing before it is written by its
// producer, when standard output can take it without waiting: a keystroke's
// echo then costs no hop.
class LineHost final : public Host {
 public:
  LineHost() : writer_([this] { write_lines(); }) {}
  ~LineHost() override {
    {
      std::lock_guard hold(out_lock_);
      stop_ = true;
    }
    ready_.notify_all();
    writer_.join();
  }

  void emit(std::string_view event, const Json& payload) override {
    queue(event_line(event, payload), 0, 0);
  }
  // {"event": …, "payload": …} written around the payload, which is not copied.
  static std::string event_line(std::string_view event, const Json& payload) {
    std::string line = "{\"event\":";
    wire::append_string(line, event);
    line += ",\"payload\":";
    wire::append(line, payload);
    line += '}';
    return line;
  }
  std::unique_ptr<OutputStream> open_output(std::string id, std::function<void()> resume) override;
  std::filesystem::path cache_dir() const override { return g_get_user_cache_dir(); }
  bool was_dropped(const std::filesystem::path& path) const override {
    std::lock_guard hold(lock_);
    return dropped_.count(path) > 0;
  }
  void add_dropped(std::string path) {
    std::lock_guard hold(lock_);
    dropped_.insert(std::move(path));
  }
  void write(const Json& line) { queue(to_wire(line), 0, 0); }

  FlowControl& flows() { return flows_; }

  // Queues a line; true while its stream (`flow`, 0 for none) is under its bound.
  bool queue(std::string text, FlowControl::Key flow, size_t bytes) {
    text += '\n';
    bool under = true;
    {
      std::lock_guard hold(out_lock_);
      // With nothing queued, no stream is paused: every counted line is written.
      if (lines_.empty() && !writing_) {
        text.erase(0, write_ready(STDOUT_FILENO, text));
        if (text.empty()) return true;  // else the rest goes first, from the writer
      }
      if (flow) under = flows_.sent(flow, bytes).under;
      lines_.push_back(Line{std::move(text), flow, bytes});
    }
    ready_.notify_one();
    return under;
  }

 private:
  struct Line {
    std::string text;
    FlowControl::Key flow = 0;
    size_t bytes = 0;
  };

  void write_lines() {
    std::unique_lock hold(out_lock_);
    for (;;) {
      ready_.wait(hold, [&] { return stop_ || !lines_.empty(); });
      if (lines_.empty()) return;
      Line line = std::move(lines_.front());
      lines_.pop_front();
      writing_ = true;
      hold.unlock();
      write_all(STDOUT_FILENO, line.text);
      if (line.flow) flows_.taken(line.flow, line.bytes);  // may resume producers
      hold.lock();
      writing_ = false;
    }
  }

  mutable std::mutex lock_;
  std::set<std::filesystem::path> dropped_;
  FlowControl flows_;
  std::mutex out_lock_;
  std::condition_variable ready_;
  std::deque<Line> lines_;
  bool stop_ = false;
  bool writing_ = false;  // the writer is writing a line it has taken
  std::thread writer_;    // last: starts once everything above exists
};

class LineStream final : public OutputStream {
 public:
  LineStream(LineHost& host, FlowControl::Key flow) : host_(host), flow_(flow) {}
  ~LineStream() override { host_.flows().close(flow_); }
  bool emit(std::string_view event, const Json& payload, size_t bytes) override {
    return host_.queue(LineHost::event_line(event, payload), flow_, bytes);
  }

 private:
  LineHost& host_;
  FlowControl::Key flow_;
};

std::unique_ptr<OutputStream> LineHost::open_output(std::string, std::function<void()> resume) {
  return std::make_unique<LineStream>(*this, flows_.open(std::move(resume)));
}

// Calls not yet answered: end of input waits for them.
class InFlight {
 public:
  void started() {
    std::lock_guard hold(lock_);
    ++calls_;
  }
  void answered() {
    std::lock_guard hold(lock_);
    if (--calls_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock hold(lock_);
    idle_.wait(hold, [&] { return calls_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable idle_;
  size_t calls_ = 0;
};

}  // namespace
}  // namespace plovrin

int main() {
  using namespace plovrin;
  std::ios::sync_with_stdio(false);
  // Declared in the order they may go: the host outlives everything that
  // emits through it.
  LineHost host;
  auto ssh_state = ssh::create_ssh_state();
  auto local_state = local::create_local_state();
  InFlight in_flight;
  Dispatcher dispatcher(command_table(), Context{host, ssh_state, local_state},
                        std::max(16u, std::thread::hardware_concurrency() * 2));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Json id;
    auto message = parse_message(line, &id);
    if (!message && !id.is_null()) {
      host.write(Json{{"id", id}, {"ok", false}, {"error", message.error()}});
      continue;
    }
    if (!message) {
      // No id to answer to: the line is refused where its sender can see it.
      std::cerr << "plovrin-bridge: refused a line of " << line.size()
                << " bytes: " << message.error() << "\n";
      continue;
    }
    if (auto drop = message->find("drop"); drop != message->end() && drop->is_string()) {
      host.add_dropped(drop->get<std::string>());
      continue;
    }
    in_flight.started();
    auto reply = [&host, &in_flight, id](Result<Json> result) {
      if (result) {
        host.write(Json{{"id", id}, {"ok", true}, {"value", std::move(*result)}});
      } else {
        host.write(Json{{"id", id}, {"ok", false}, {"error", result.error()}});
      }
      in_flight.answered();
    };
    auto call = to_call(*message);
    if (!call) {
      reply(fail(call.error()));
      continue;
    }
    std::string name = call->name;
    if (!dispatcher.dispatch(std::move(*call), reply)) reply(fail(command_not_found(name)));
  }
  // Every call started gets its answer (one handed to a connection included;
  // a connect still waiting for its server gives up), then what the calls
  // started ends before the host does.
  ssh::stop_connecting(*ssh_state);
  in_flight.wait_idle();
  dispatcher.join();
  end_sessions(*ssh_state, *local_state);
  return 0;
}
