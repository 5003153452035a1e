#pragma once
// One serving thread: its own main context, HTTP server and event streams.
#include <gio/gio.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "relay.h"

namespace relay {

class EventStreams;
class Server;

class Worker {
 public:
  // Starts the thread and returns once it serves `socket`, or failed to;
  // `hooks_only` as for Server::serve.
  Worker(Relay& relay, GSocket* socket, bool hooks_only = false);
  ~Worker();  // stops the thread; its streams and connections end
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const std::string& error() const { return error_; }  // empty when serving

 private:
  void run(Relay& relay, GSocket* socket, bool hooks_only, std::promise<void>& ready);

  GMainContext* context_;
  GMainLoop* loop_;
  std::string error_;
  std::thread thread_;
};

}  // namespace relay
