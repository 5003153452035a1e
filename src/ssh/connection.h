#pragma once
// One SSH connection and the protocol thread that owns it. libssh sessions are
// not thread-safe, so the session and its channels are touched on that thread
// only: it runs the event loop and the channel callbacks, and it runs the jobs
// that commands post to it, one after another in posting order.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "framework/result.h"
#include "ssh/handles.h"

namespace plovrin::ssh {

// What the protocol thread reports to the rest of the subsystem (the
// connection's client handler). Called on the protocol thread.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  // The server's key at a later key exchange (the first is checked while
  // connecting); an error ends the connection.
  virtual Result<void> check_server_key(ssh_key key) = 0;
  virtual void data(uint32_t channel, std::string_view bytes, bool extended) = 0;
  virtual void channel_close(uint32_t channel) = 0;
  virtual void disconnected() = 0;
};

// Output of a one-shot command, collected on the protocol thread until the
// channel's end of file or close, or the end of the connection.
struct ExecOutput {
  std::string bytes;
  std::promise<std::string> done;
  bool finished = false;
  void finish() {
    if (finished) return;
    finished = true;
    done.set_value(std::move(bytes));
  }
};

// What a job may do, on the protocol thread. Once the connection has ended
// every operation fails with the reason it ended.
class Protocol {
 public:
  virtual ~Protocol() = default;
  virtual bool alive() = 0;
  // libssh's last error message, or why the connection ended.
  virtual std::string error() = 0;
  virtual ssh_session session() = 0;  // null once ended
  // Opens a session channel (waiting for the server's confirmation) and
  // numbers it. With `exec`, the channel's output is collected there.
  virtual Result<uint32_t> open_channel(std::shared_ptr<ExecOutput> exec = nullptr) = 0;
  virtual ssh_channel channel(uint32_t number) = 0;  // null when closed or unknown
  // Sends a close; the channel is forgotten once the server has closed it too.
  virtual void close_channel(uint32_t number) = 0;
  // Sends the disconnect message (reason 11) with `description` and closes.
  virtual void disconnect(const char* description) = 0;
};

class Connection {
 public:
  // Takes over a connected, authenticated session and starts its protocol
  // thread.
  static std::shared_ptr<Connection> start(SessionPtr session,
                                           std::unique_ptr<ConnectionEvents> events);
  ~Connection();  // ends the connection and stops its thread

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `job` on the protocol thread; after the connection has ended it runs
  // at once on the caller's thread with a protocol whose every operation fails.
  void post(std::function<void(Protocol&)> job);

  // Posts `job` and waits for its result.
  template <class T>
  T call(std::function<T(Protocol&)> job) {
    std::promise<T> result;
    auto future = result.get_future();
    post([&](Protocol& p) { result.set_value(job(p)); });
    return future.get();
  }

  class Core;

 private:
  Connection() = default;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

// The diagnostic form of libssh's last error on `session`, naming its kind.
std::string describe_error(ssh_session session);

}  // namespace plovrin::ssh
